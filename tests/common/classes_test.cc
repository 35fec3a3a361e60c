#include "common/classes.h"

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

TEST(Singleton, ConcurrentFirstCallsConstructOnce) {
  Counted::ResetForTesting();
  Counted::constructions = 0;
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] { seen[i] = &Counted::Instance(std::to_string(i)); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1, Counted::constructions);
  for (Counted* instance : seen) EXPECT_EQ(seen[0], instance);
}

}  // namespace
}  // namespace common
