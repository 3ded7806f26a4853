#include "core/util/timeouts.hpp"

#include <algorithm>
#include <cmath>

namespace tv::timeouts {
namespace {

milliseconds times(milliseconds v, double factor) {
  const double ms = std::ceil(static_cast<double>(v.count()) * factor);
  return milliseconds(std::max<long long>(1, static_cast<long long>(ms)));
}

}  // namespace

Limits Limits::scaled(double factor) const {
  if (!(factor > 0)) return *this;
  Limits l = *this;
  for (milliseconds* v : {&l.orchestrator_probe,
                          &l.orchestrator_probe_pause,
                          &l.orchestrator_start_deadline,
                          &l.orchestrator_status,
                          &l.start_llm,
                          &l.stop_backend,
                          &l.start_comfyui,
                          &l.llm_health,
                          &l.comfyui_health,
                          &l.chat_connect,
                          &l.chat_idle,
                          &l.comfy_queue,
                          &l.comfy_history,
                          &l.image_poll,
                          &l.image_view,
                          &l.video_poll,
                          &l.video_view,
                          &l.comfy_control,
                          &l.comfyui_restart_pause,
                          &l.comfyui_restart_probe_pause,
                          &l.comfyui_restart_deadline,
                          &l.quick_run})
    *v = times(*v, factor);
  return l.jobs_scaled(factor);
}

Limits Limits::jobs_scaled(double factor) const {
  Limits l = *this;
  if (factor > 0) l.job_factor *= factor;
  return l;
}

milliseconds Limits::job_wait(milliseconds value) const { return job_factor == 1.0 ? value : times(value, job_factor); }

}  // namespace tv::timeouts
