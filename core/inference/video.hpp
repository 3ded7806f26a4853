#pragma once
// A text-to-video job on ComfyUI: the extensions made ready, the graph built
// and queued, its steps relayed, the MP4 fetched once the history lists it,
// saved in the outputs folder's "videos" and returned.
#include <string>

#include "base/result.hpp"
#include "core/config/app_config.hpp"
#include "core/events.hpp"
#include "core/inference/video_workflow.hpp"
#include "core/util/json.hpp"
#include "core/util/json_record.hpp"
#include "core/util/timeouts.hpp"

namespace tv::inference {

// The result of generate_video: the saved file's name and its bytes.
struct GeneratedVideo {
  std::string filename;
  std::string data_base64;

  static const json_record::Table<GeneratedVideo>& record_table();
  [[nodiscard]] Json to_json() const { return record_table().to_json(*this); }
};

// Emits "videogen-progress" through `emit` at every stage; a failure is the
// result alone, with no event of its own.
[[nodiscard]] Result<GeneratedVideo> generate_video(const AppConfig& config, const VideoGenParams& params,
                                                    const EventSink& emit, const timeouts::Limits& limits);

}  // namespace tv::inference
