// Items handed to a consumer on the model's timeline one at a time, in the
// order they were put in, as a wire or a bulk pipe keeps its frames: a
// producer thread puts, one scheduled drain at a time takes them out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "host/packets.h"

namespace tavhost {

class OrderedFeed {
 public:
  using Consumer = std::function<void(const Bytes&)>;

  // The consumer runs on the model's timeline (a worker thread on the real
  // clock), never for two items at once.
  explicit OrderedFeed(Consumer consumer);
  ~OrderedFeed();  // Close()
  OrderedFeed(const OrderedFeed&) = delete;
  OrderedFeed& operator=(const OrderedFeed&) = delete;

  // Queues the item; false once closed (nothing is queued then).
  bool Put(Bytes item);
  // Stops the feed: items still queued are dropped, and Close waits for the
  // item being consumed. Returns how many were dropped. Idempotent.
  size_t Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<Bytes> queue;
    bool draining = false;   // a drain is scheduled or running
    bool consuming = false;  // the consumer is running
    bool open = true;
    size_t dropped = 0;
    Consumer consumer;
  };
  static void Drain(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace tavhost
