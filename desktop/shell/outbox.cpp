#include "desktop/shell/outbox.hpp"

namespace tv::shell {

std::shared_ptr<Outbox> Outbox::make(MainLoop& loop, Page& host, OutboxLimits limits) {
  return std::shared_ptr<Outbox>(new Outbox(loop, host, limits));
}

namespace {

bool same_page(const std::weak_ptr<Page>& a, const std::weak_ptr<Page>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

void Outbox::events(std::vector<std::string> texts, bool wait) { queue_events(std::move(texts), wait, true, {}); }

void Outbox::events_to(const std::weak_ptr<Page>& page, std::vector<std::string> texts, bool wait) {
  queue_events(std::move(texts), wait, false, page);
}

void Outbox::queue_events(std::vector<std::string> texts, bool wait, bool host, const std::weak_ptr<Page>& page) {
  if (texts.empty()) return;
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::unique_lock lock(mutex_);
  // The main thread drains the queue, so it must never wait for room.
  if (wait && !loop_->on_main_thread() && queued_bytes_ >= limits_.max_queued_bytes) {
    ++waiting_;
    room_.wait(lock, [&] { return queued_bytes_ < limits_.max_queued_bytes; });
    --waiting_;
  }
  for (auto& t : texts) queue_.push_back(Item{Frame::event, std::move(t), host, page});
  queued_bytes_ += bytes;
  schedule_locked();
}

void Outbox::to_host(Frame kind, std::string text) { push(Item{kind, std::move(text)}); }

Outbox::Backlog Outbox::backlog() const {
  std::lock_guard lock(mutex_);
  return {queued_bytes_, waiting_};
}

void Outbox::to_page(std::weak_ptr<Page> page, Frame kind, std::string text) {
  push(Item{kind, std::move(text), false, std::move(page)});
}

void Outbox::push(Item item) {
  std::lock_guard lock(mutex_);
  queued_bytes_ += item.text.size();
  queue_.push_back(std::move(item));
  schedule_locked();
}

void Outbox::schedule_locked() {
  if (scheduled_ || queue_.empty() || in_flight_ >= limits_.max_in_flight) return;
  scheduled_ = true;
  loop_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

Receipt Outbox::receipt_locked() {
  ++in_flight_;
  // The receipt may be dropped on any thread, also after the outbox is gone.
  return Receipt(static_cast<void*>(this), [weak = weak_from_this()](void*) {
    if (auto self = weak.lock()) self->delivered();
  });
}

void Outbox::delivered() {
  std::lock_guard lock(mutex_);
  --in_flight_;
  schedule_locked();
}

void Outbox::flush() {
  std::unique_lock lock(mutex_);
  // What comes in while this runs schedules the next task at once, so it
  // stays ahead of anything its sender posts to the loop afterwards.
  scheduled_ = false;
  // One frame at a time: a run of events for one listener, the host or a
  // page (up to the batch size), or one other text. Events wait while the page has its fill (a
  // returning receipt schedules them). Only what was queued when this began
  // is taken: a source that keeps pace with the loop must not keep it here,
  // away from its other work.
  std::size_t left = queue_.size();
  while (!queue_.empty() && left > 0) {
    const bool events = queue_.front().kind == Frame::event;
    if (events && in_flight_ >= limits_.max_in_flight) break;
    std::vector<std::string> batch;
    Item other{};
    std::size_t bytes = 0;
    if (events) {
      // A run of events for the same listener: the host, or one page.
      const bool host = queue_.front().host;
      other.host = host;
      other.page = queue_.front().page;
      while (!queue_.empty() && queue_.front().kind == Frame::event && queue_.front().host == host &&
             (host || same_page(queue_.front().page, other.page)) && bytes < limits_.max_batch_bytes) {
        bytes += queue_.front().text.size();
        batch.push_back(std::move(queue_.front().text));
        queue_.pop_front();
        if (--left == 0) break;
      }
    } else {
      other = std::move(queue_.front());
      queue_.pop_front();
      --left;
      bytes = other.text.size();
    }
    queued_bytes_ -= bytes;
    Receipt held = events ? receipt_locked() : Receipt{};
    lock.unlock();
    room_.notify_all();
    if (events && other.host)
      host_->send_events(std::move(batch), std::move(held));
    else if (events) {
      if (auto page = other.page.lock()) page->send_events(std::move(batch), std::move(held));
    } else if (other.host)
      host_->send(other.kind, std::move(other.text));
    else if (auto page = other.page.lock())
      page->send(other.kind, std::move(other.text));
    held.reset();
    lock.lock();
  }
}

}  // namespace tv::shell
