#include "core/setup/step.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/util/text.hpp"
#include "core/wsl/command.hpp"
#include "platform/process.hpp"

namespace tv::setup {
namespace detail {

struct OutputQueue {
  explicit OutputQueue(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  // Each side is woken only when its wait can end: the receiver when lines
  // arrive in an empty queue or the last sender leaves, a sender when a full
  // queue gets room or the receiver leaves. A busy script then costs one
  // wake-up per batch rather than two per line.
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<StepOutputLine> lines;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

StepOutputChannel make_step_output_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::OutputQueue>(capacity == 0 ? 1 : capacity);
  return StepOutputChannel{StepOutputSender(q), StepOutputReceiver(q)};
}

// ---- receiver ----

StepOutputReceiver& StepOutputReceiver::operator=(StepOutputReceiver&& o) noexcept {
  if (this != &o) {
    close();
    q_ = std::move(o.q_);
  }
  return *this;
}

StepOutputReceiver::~StepOutputReceiver() { close(); }

void StepOutputReceiver::close() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mutex);
    q_->receiver_alive = false;
    q_->lines.clear();
  }
  q_->not_full.notify_all();
  q_.reset();
}

std::optional<StepOutputLine> StepOutputReceiver::recv() {
  if (!q_) return std::nullopt;
  std::unique_lock lock(q_->mutex);
  q_->not_empty.wait(lock, [&] { return !q_->lines.empty() || q_->senders == 0; });
  if (q_->lines.empty()) return std::nullopt;
  const bool was_full = q_->lines.size() >= q_->capacity;
  StepOutputLine line = std::move(q_->lines.front());
  q_->lines.pop_front();
  lock.unlock();
  if (was_full) q_->not_full.notify_all();
  return line;
}

bool StepOutputReceiver::recv_batch(std::vector<StepOutputLine>& out, std::size_t max) {
  out.clear();
  if (!q_) return false;
  std::unique_lock lock(q_->mutex);
  q_->not_empty.wait(lock, [&] { return !q_->lines.empty() || q_->senders == 0; });
  if (q_->lines.empty()) return false;
  const bool was_full = q_->lines.size() >= q_->capacity;
  const std::size_t n = std::min(max == 0 ? 1 : max, q_->lines.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(q_->lines.front()));
    q_->lines.pop_front();
  }
  lock.unlock();
  if (was_full) q_->not_full.notify_all();
  return true;
}

// ---- sender ----

StepOutputSender::StepOutputSender(std::shared_ptr<detail::OutputQueue> q) : q_(std::move(q)) {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

StepOutputSender::StepOutputSender(const StepOutputSender& o) : StepOutputSender(o.q_) {}

StepOutputSender& StepOutputSender::operator=(const StepOutputSender& o) {
  if (this != &o) *this = StepOutputSender(o);
  return *this;
}

StepOutputSender& StepOutputSender::operator=(StepOutputSender&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

StepOutputSender::~StepOutputSender() { reset(); }

void StepOutputSender::reset() {
  if (!q_) return;
  bool last = false;
  {
    std::lock_guard lock(q_->mutex);
    last = --q_->senders == 0;
  }
  if (last) q_->not_empty.notify_all();
  q_.reset();
}

bool StepOutputSender::send(StepOutputLine line) const {
  if (!q_) return false;
  std::unique_lock lock(q_->mutex);
  q_->not_full.wait(lock, [&] { return !q_->receiver_alive || q_->lines.size() < q_->capacity; });
  if (!q_->receiver_alive) return false;
  const bool was_empty = q_->lines.empty();
  q_->lines.push_back(std::move(line));
  lock.unlock();
  if (was_empty) q_->not_empty.notify_all();
  return true;
}

bool StepOutputSender::try_send(StepOutputLine line) const {
  if (!q_) return false;
  std::unique_lock lock(q_->mutex);
  if (!q_->receiver_alive || q_->lines.size() >= q_->capacity) return false;
  const bool was_empty = q_->lines.empty();
  q_->lines.push_back(std::move(line));
  lock.unlock();
  if (was_empty) q_->not_empty.notify_all();
  return true;
}

// ---- running things in the distribution ----

bool run_check(const std::string& distro, std::string_view command) {
  platform::Command cmd = wsl::bash_in(distro);
  platform::RunOptions opts;
  opts.input = command;
  opts.discard_output = true;
  auto out = platform::run(cmd, opts);
  return out && out->exit_code == 0;
}

std::string exit_code_error(std::uint32_t code) {
  return fmt::format("Command exited with code {}", static_cast<std::int32_t>(code));
}

Result<void> run_wsl_script(const std::string& distro, std::string_view script, const StepOutputSender& sender,
                            ScriptUser user) {
  const platform::Command cmd = wsl::bash_in(distro, user);

  // The script goes in while both streams are read, so neither a long
  // script nor a chatty one can leave the two sides waiting on each other.
  // A line that is not valid UTF-8 is shown with replacement characters
  // rather than ending the stream (which would cut the script off mid-way).
  auto exit = platform::run_streamed(cmd, script, [&](std::string_view line, bool is_error) {
    (void)sender.send(StepOutputLine{text::utf8_lossy(line), is_error});
  });
  if (!exit) return fail(exit.error());
  // A script that stops early stops reading too; its exit code then says
  // more than the broken pipe it left behind.
  if (exit->exit_code != 0) return fail(exit_code_error(static_cast<std::uint32_t>(exit->exit_code)));
  if (exit->input_error) return fail(*exit->input_error);
  return {};
}

}  // namespace tv::setup
