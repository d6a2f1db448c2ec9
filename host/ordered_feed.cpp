/*
 * Moves items from producer threads to one consumer through a queue in shared state. Put and
 * PutAll append under the lock and schedule a drain only when none is scheduled or running. Drain
 * swaps out the whole queue, runs the consumer unlocked and loops until it finds the queue empty
 * or the feed closed. The scheduled callback holds a weak pointer, so it does nothing once the
 * state is gone.
 */
#include "host/ordered_feed.h"

#include "platform/model.h"

namespace tavhost {

OrderedFeed::OrderedFeed(Consumer consumer)
    : state_(std::make_shared<State>()) {
  state_->consumer = std::move(consumer);
}

OrderedFeed::~OrderedFeed() { Close(); }

bool OrderedFeed::Put(Bytes item) {
  bool schedule;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->open) return false;
    state_->queue.push_back(std::move(item));
    // Three Puts before the drain runs schedule it once: the first finds draining false, the other
    // two find it true, and one batch carries all three.
    schedule = !state_->draining;
    state_->draining = true;
  }
  return Schedule(schedule);
}

bool OrderedFeed::PutAll(std::vector<Bytes>& items) {
  bool schedule;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->open) return false;
    for (Bytes& b : items) state_->queue.push_back(std::move(b));
    schedule = !state_->draining;
    state_->draining = true;
  }
  items.clear();
  return Schedule(schedule);
}

bool OrderedFeed::Schedule(bool schedule) {
  if (schedule) {
    std::weak_ptr<State> weak = state_;
    tavmodel::ScheduleAfterUs(
        0,
        [weak] {
          if (auto s = weak.lock()) Drain(s);
        },
        DISPATCH_LEVEL);
  }
  return true;
}

void OrderedFeed::Drain(const std::shared_ptr<State>& s) {
  std::vector<Bytes> batch;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->queue.empty() || !s->open) {
        s->dropped += s->queue.size();
        s->queue.clear();
        s->draining = false;
        return;
      }
      // Exchanged: the queue keeps the storage the last batch had.
      batch.clear();
      batch.swap(s->queue);
      s->consuming = true;
    }
    s->consumer(batch);
    std::lock_guard<std::mutex> g(s->mu);
    s->consuming = false;
    s->idle.notify_all();
  }
}

size_t OrderedFeed::Close() {
  std::unique_lock<std::mutex> g(state_->mu);
  // The consumer must not call this: consuming stays true until it returns, so the wait would
  // never end.
  state_->open = false;
  // A drain still to come finds the feed closed and drops what is left.
  state_->idle.wait(g, [this] { return !state_->consuming; });
  state_->dropped += state_->queue.size();
  state_->queue.clear();
  size_t n = state_->dropped;
  state_->dropped = 0;
  return n;
}

}  // namespace tavhost
