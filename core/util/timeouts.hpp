#pragma once
// Every time-out, pause and deadline of the requests to the local services
// and of the programs the quick commands wait for, in one place. They are
// handed in as one value: the application runs the defaults; a test hands in
// a scaled copy, so that a 30-second wait ends in a fraction of that. Texts
// that name a limit ("within 30s") keep the unscaled number.
#include <chrono>

namespace tv::timeouts {

using std::chrono::milliseconds;

struct Limits {
  // Starting the orchestrator: each health probe, the pause after a failed
  // one, and how long after the launch script it may take to answer.
  milliseconds orchestrator_probe{2'000};
  milliseconds orchestrator_probe_pause{500};
  milliseconds orchestrator_start_deadline{30'000};
  milliseconds orchestrator_status{5'000};
  milliseconds start_llm{10'000};
  // Shorter than the service's own wait of 15 s for a backend to end.
  milliseconds stop_backend{10'000};
  // The service answers a ComfyUI start at once; the bound only keeps a hung
  // service from holding the command.
  milliseconds start_comfyui{10'000};
  milliseconds llm_health{3'000};
  milliseconds comfyui_health{3'000};
  // A chat reply may take long as a whole; only the connection and a stream
  // that sends nothing at all for this long are bounded.
  milliseconds chat_connect{10'000};
  milliseconds chat_idle{300'000};
  // ComfyUI: queueing a prompt, reading a job's history, the pause between
  // two history reads and downloading an output, for image and video jobs.
  milliseconds comfy_queue{10'000};
  milliseconds comfy_history{5'000};
  milliseconds image_poll{500};
  milliseconds image_view{30'000};
  milliseconds video_poll{2'000};
  milliseconds video_view{60'000};
  // Each request that stops ComfyUI's work and frees its memory.
  milliseconds comfy_control{5'000};
  // Restarting ComfyUI after the video extensions were installed: the pause
  // between stop and start, the pause after each failed probe, and how long
  // it may take to answer again.
  milliseconds comfyui_restart_pause{2'000};
  milliseconds comfyui_restart_probe_pause{2'000};
  milliseconds comfyui_restart_deadline{120'000};
  // Each program that a quick command waits for: wsl.exe (the status query's
  // four, the distribution search after a restart, the two of every
  // configuration load: the distribution list and the clean-up) and reg.
  // Some start the distribution first, which a cold machine takes seconds
  // for; none does real work. Past the bound the program is ended with all
  // it started, and the command goes on as when the program fails. Long
  // setup steps have no such bound.
  milliseconds quick_run{30'000};
  // How much of its own bound (computed from the job or fixed) a generation
  // job gets; apart from the requests' limits, so that a wait of minutes can
  // end in a second while every request keeps its room.
  double job_factor{1.0};

  // Every limit multiplied by `factor` (never below 1 ms), the job waits
  // included; a factor that is not above 0 leaves them as they are.
  [[nodiscard]] Limits scaled(double factor) const;
  // The job waits alone multiplied by `factor`.
  [[nodiscard]] Limits jobs_scaled(double factor) const;
  // How long a generation job with bound `value` may run.
  [[nodiscard]] milliseconds job_wait(milliseconds value) const;
};

}  // namespace tv::timeouts
