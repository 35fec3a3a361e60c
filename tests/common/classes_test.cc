#include "common/classes.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

class Counted : public Singleton<Counted> {
 public:
  std::string name;
  static inline int constructions = 0;

 private:
  friend class Singleton<Counted>;
  explicit Counted(std::string n = "default") : name(std::move(n)) { ++constructions; }
};

TEST(Singleton, FirstConstructionWinsAndLaterArgumentsAreIgnored) {
  Counted::ResetForTesting();
  Counted::constructions = 0;
  Counted& first = Counted::Instance("first");
  Counted& second = Counted::Instance("second");
  Counted& third = Counted::Instance();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first, &third);
  EXPECT_EQ("first", third.name);
  EXPECT_EQ(1, Counted::constructions);
}

// Construction takes long enough that every racing first call arrives
// while the first one is still inside the constructor: an unguarded
// "construct when empty" check then builds the object more than once,
// instead of only when the threads happen to interleave just so.
class SlowCounted : public Singleton<SlowCounted> {
 public:
  std::string name;
  static inline std::atomic<int> constructions = 0;

 private:
  friend class Singleton<SlowCounted>;
  explicit SlowCounted(std::string n) : name(std::move(n)) {
    ++constructions;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST(Singleton, ConcurrentFirstCallsConstructOnce) {
  constexpr int kThreads = 8;
  SlowCounted::ResetForTesting();
  SlowCounted::constructions = 0;
  // Released together, so the first calls really overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<SlowCounted*> seen(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &seen, &start] {
      start.arrive_and_wait();
      seen[i] = &SlowCounted::Instance(std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1, SlowCounted::constructions.load());
  for (SlowCounted* instance : seen) {
    ASSERT_NE(nullptr, instance);
    EXPECT_EQ(seen[0], instance);
  }
}

}  // namespace
}  // namespace common
