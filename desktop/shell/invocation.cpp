#include "desktop/shell/invocation.hpp"

namespace tv::shell {

Responder::~Responder() {
  if (state_ && !state_->answered) answer(Reply{false, nullptr, kUnanswered});
}

void Responder::resolve(Json value) { answer(Reply{true, std::move(value), {}}); }

void Responder::reject(std::string error) { answer(Reply{false, nullptr, std::move(error)}); }

bool Responder::answered() const { return !state_ || state_->answered; }

void Responder::answer(Reply reply) {
  if (!state_ || state_->answered) return;
  state_->answered = true;
  if (state_->sink) state_->sink(std::move(reply));
}

}  // namespace tv::shell
