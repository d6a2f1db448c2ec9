// Several producer threads append to one chain while a consumer drains it:
// nothing is lost or seen twice, each producer's elements come out in the
// order it queued them, and what one take returns is a well-formed circular
// chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/notify/notify.h"
#include "platform/model.h"
#include "tests/support/fake_lower.h"

namespace {

struct Element {
  Element* Flink;
  Element* Blink;
  int producer;
  int seq;
};

class ChainStress : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter.WdmSwitch = lower.Switch();
    adapter.WdmHandle = lower.Handle();
    lower.Attach(&adapter);
  }

  void Put(Element* e) {
    e->Flink = e;
    e->Blink = e;
    TAVOMP_PutQeToChain(&adapter, &head, e);
  }
  // Walks one taken chain both ways; returns its elements in order.
  std::vector<Element*> Take() {
    std::vector<Element*> out;
    Element* first = static_cast<Element*>(TAVOMP_TakeQeChain(&adapter, &head));
    if (first == nullptr) return out;
    Element* e = first;
    do {
      out.push_back(e);
      EXPECT_EQ(e->Flink->Blink, e);
      e = e->Flink;
    } while (e != first && out.size() <= total);
    EXPECT_EQ(e, first) << "chain does not close";
    return out;
  }

  tavtest::FakeLower lower;
  ADAPTER adapter{};
  PVOID head = nullptr;
  size_t total = 0;
};

TEST_F(ChainStress, ProducersAndConcurrentConsumerKeepEveryElementInOrder) {
  const int kProducers = 4;
  const int kPerProducer = 5000;
  total = kProducers * kPerProducer;
  std::vector<std::vector<Element>> elements(
      kProducers, std::vector<Element>(kPerProducer));
  std::atomic<int> running{kProducers};
  // Producers wait half way until the consumer has taken a chain, so the
  // consumer really runs among them even on a loaded machine.
  std::atomic<size_t> takes{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      bool waited = false;
      for (int i = 0; i < kPerProducer; ++i) {
        if (!waited && i >= kPerProducer / 2) {
          while (takes.load() == 0) std::this_thread::yield();
          waited = true;
        }
        Element* e = &elements[p][i];
        e->producer = p;
        e->seq = i;
        Put(e);
        // Chains of several elements now and then, as the done chains are.
        if (i + 2 < kPerProducer && i % 97 == 0) {
          Element* a = &elements[p][++i];
          Element* b = &elements[p][++i];
          a->producer = b->producer = p;
          a->seq = i - 1;
          b->seq = i;
          a->Flink = b;
          a->Blink = b;
          b->Flink = a;
          b->Blink = a;
          TAVOMP_PutQeToChain(&adapter, &head, a);
        }
      }
      --running;
    });
  }

  std::vector<std::vector<char>> seen(kProducers,
                                      std::vector<char>(kPerProducer, 0));
  std::vector<int> next(kProducers, 0);
  size_t got = 0;
  auto drain = [&] {
    std::vector<Element*> chain = Take();
    if (!chain.empty()) ++takes;
    for (Element* e : chain) {
      ASSERT_GE(e->producer, 0);
      ASSERT_LT(e->producer, kProducers);
      EXPECT_EQ(seen[e->producer][e->seq], 0)
          << "element " << e->producer << "/" << e->seq << " seen twice";
      seen[e->producer][e->seq] = 1;
      EXPECT_EQ(e->seq, next[e->producer]) << "producer " << e->producer;
      next[e->producer] = e->seq + 1;
      ++got;
    }
  };
  while (running.load() > 0) drain();
  for (std::thread& t : producers) t.join();
  drain();
  drain();

  EXPECT_EQ(got, total);
  EXPECT_EQ(head, nullptr);
  EXPECT_GT(takes, 1u);
}

TEST_F(ChainStress, TwoProducersKeepTheirOwnOrder) {
  const int kPerProducer = 20000;
  total = 2 * kPerProducer;
  std::vector<std::vector<Element>> elements(
      2, std::vector<Element>(kPerProducer));
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerProducer; ++i) {
        elements[p][i].producer = p;
        elements[p][i].seq = i;
        Put(&elements[p][i]);
      }
    });
  }
  go = true;
  for (std::thread& t : producers) t.join();

  std::vector<Element*> chain = Take();
  ASSERT_EQ(chain.size(), total);
  int next[2] = {0, 0};
  for (Element* e : chain) {
    ASSERT_EQ(e->seq, next[e->producer]) << "producer " << e->producer;
    ++next[e->producer];
  }
}

}  // namespace
