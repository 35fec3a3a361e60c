#include "sessions/running_sessions.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tasks/waiter_threads.h"
#include "tests/support/log_capture.h"

namespace sessions {
namespace {

using host::LogLevel;

// Records what it was asked; answers as told.
class RecordingStopper final : public tasks::ChildStopper {
 public:
  explicit RecordingStopper(bool succeeds = true) : succeeds_(succeeds) {}
  bool Stop(bool force) override {
    calls.push_back(force);
    return succeeds_;
  }
  std::vector<bool> calls;

 private:
  bool succeeds_;
};

class RunningSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunningSessions::Instance().Started(1, 100, first_);
    RunningSessions::Instance().Started(2, 200, second_);
  }
  void TearDown() override {
    RunningSessions::Instance().Ended(1);
    RunningSessions::Instance().Ended(2);
  }

  std::shared_ptr<RecordingStopper> first_ = std::make_shared<RecordingStopper>();
  std::shared_ptr<RecordingStopper> second_ = std::make_shared<RecordingStopper>(false);
  test_support::LogCapture log_;
};

// Ends through the stoppers alone, never by an id: an id that no running
// session has reaches nobody.
TEST_F(RunningSessionsTest, EndReachesOnlyTheNamedSessions) {
  struct Case {
    const char* name;
    tasks::EndOpenvpn which;
    std::vector<bool> first, second;  // the Stop calls each stopper got
    const char* line;                 // the one line logged
    LogLevel level;
  };
  const Case kCases[] = {
      {"all, at once", {0, true}, {true}, {true}, "Ending OpenVPN 100 200 at once", LogLevel::kInfo},
      {"all, asked", {0, false}, {false}, {false}, "Asking OpenVPN 100 200 to end", LogLevel::kInfo},
      {"one", {100, true}, {true}, {}, "Ending OpenVPN 100 at once", LogLevel::kInfo},
      {"one whose stopper fails", {200, true}, {}, {true},
       "OpenVPN 200 could not be ended: it has ended, or the system refused", LogLevel::kWarning},
      {"an id the service did not start", {4242, true}, {}, {},
       "Process 4242 is no OpenVPN that the service started and runs: left alone", LogLevel::kWarning},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    first_->calls.clear();
    second_->calls.clear();
    test_support::LogCapture log;
    EndStartedOpenvpn(c.which);
    EXPECT_EQ(c.first, first_->calls);
    EXPECT_EQ(c.second, second_->calls);
    EXPECT_EQ(std::vector<std::string>{c.line}, log.Messages(c.level));
    EXPECT_EQ(1u, log.records().size());
  }
  EXPECT_THAT(RunningSessions::Instance().Pids(), ::testing::UnorderedElementsAre(100, 200))
      << "the exit watchers, not the end, take sessions off the record";
}

// A disconnect's request to end is followed by force when the session has
// not ended within the bound, and by nothing when it has, or when the id is
// no running session's.
TEST_F(RunningSessionsTest, ADisconnectThatDoesNotEndIsForced) {
  using std::chrono::milliseconds;
  RunningSessions::Instance().ForceIfStillRunning(100, milliseconds(50));      // never ends
  RunningSessions::Instance().ForceIfStillRunning(200, milliseconds(600000));  // ends below
  RunningSessions::Instance().ForceIfStillRunning(4242, milliseconds(1));      // not the service's
  RunningSessions::Instance().Ended(2);
  tasks::JoinWaiterThreads();
  EXPECT_EQ(std::vector<bool>{true}, first_->calls);
  EXPECT_TRUE(second_->calls.empty());
  EXPECT_EQ(std::vector<std::string>{"OpenVPN 100 did not end within 50 ms of the disconnect; ending it by force"},
            log_.Messages(LogLevel::kWarning));
}

// A session belongs to the account that connected it: another unprivileged
// account may neither end nor replace it; root and the service itself may,
// and a session whose owner is not known (accounts not looked up) is
// anybody's.
TEST(RunningSessionsOwners, OnlyTheOwnerRootOrTheServiceMayEnd) {
  const tasks::Caller alice = tasks::Caller::Remote(1000u, "uid 1000 (alice)");
  const tasks::Caller carol = tasks::Caller::Remote(1003u, "uid 1003 (carol)");
  const tasks::Caller root = tasks::Caller::Remote(0u, "uid 0 (root)");
  const tasks::Caller untold = tasks::Caller::Remote(std::nullopt, "an account that cannot be told");
  const tasks::Caller service{};
  struct Case {
    const char* name;
    tasks::Caller owner;
    tasks::Caller caller;
    bool may;
  };
  const Case kCases[] = {
      {"the owner", alice, alice, true},
      {"another member", alice, carol, false},
      {"an account that cannot be told", alice, untold, false},
      {"root", alice, root, true},
      {"the service itself", alice, service, true},
      {"an owner not known", untold, carol, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunningSessions::Instance().Started(9, 900, nullptr, c.owner);
    test_support::LogCapture log;
    EXPECT_EQ(c.may, RunningSessions::Instance().MayEnd(c.caller, "disconnect_openvpn"));
    if (!c.may) {
      EXPECT_EQ(std::vector<std::string>{"SECURITY: refusing disconnect_openvpn from " + c.caller.text +
                                         ": OpenVPN 900 belongs to uid 1000 (alice), who connected it"},
                log.Messages(LogLevel::kError));
    } else {
      EXPECT_TRUE(log.records().empty());
    }
    RunningSessions::Instance().Ended(9);
  }
}

// Who asked for an end is the caller of the request that asked first.
TEST(RunningSessionsOwners, TheEndNamesWhoAskedForIt) {
  const tasks::Caller carol = tasks::Caller::Remote(1003u, "uid 1003 (carol)");
  RunningSessions::Instance().Started(9, 900, nullptr, carol);
  {
    const tasks::CallerScope scope(carol);
    RunningSessions::Instance().EndAsked(900);
  }
  RunningSessions::Instance().EndAsked(0);  // the service's own, later
  EXPECT_TRUE(RunningSessions::Instance().WasEndAsked(9));
  EXPECT_EQ("uid 1003 (carol)", RunningSessions::Instance().EndAskedBy(9));
  RunningSessions::Instance().Ended(9);
}

TEST_F(RunningSessionsTest, NothingRunningNothingEnded) {
  RunningSessions::Instance().Ended(1);
  RunningSessions::Instance().Ended(2);
  EndStartedOpenvpn({0, true});
  EXPECT_TRUE(first_->calls.empty() && second_->calls.empty());
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "No OpenVPN started by the service is running: nothing to end"));
}

}  // namespace
}  // namespace sessions
