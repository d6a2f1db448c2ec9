// Items handed to a consumer on the model's timeline in the order they were
// put in, as a wire or a bulk pipe keeps its frames: a producer thread puts,
// one scheduled drain at a time takes out everything queued by then and
// gives it to the consumer as one batch, so that a burst costs one hand-off.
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
  using Consumer = std::function<void(const std::vector<Bytes>&)>;

  // The consumer runs on the model's timeline (a worker thread on the real
  // clock), never for two batches at once.
  explicit OrderedFeed(Consumer consumer);
  ~OrderedFeed();  // Close()
  OrderedFeed(const OrderedFeed&) = delete;
  OrderedFeed& operator=(const OrderedFeed&) = delete;

  // Queues the item; false once closed (nothing is queued then).
  bool Put(Bytes item);
  // Queues the items in order and leaves `items` empty; false once closed.
  bool PutAll(std::vector<Bytes>& items);
  // Stops the feed: items still queued are dropped, and Close waits for the
  // item being consumed. Returns how many were dropped. Idempotent.
  size_t Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::vector<Bytes> queue;
    bool draining = false;   // a drain is scheduled or running
    bool consuming = false;  // the consumer is running
    bool open = true;
    size_t dropped = 0;
    Consumer consumer;
  };
  bool Schedule(bool schedule);
  static void Drain(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

}  // namespace tavhost
