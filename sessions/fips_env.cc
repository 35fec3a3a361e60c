/*
 * Answers with the build flag unless an atomic override is set.
 */
#include "sessions/fips_env.h"

#include <atomic>

namespace sessions {
namespace {

constexpr int kUnset = -1;
std::atomic<int> g_test_answer{kUnset};

}  // namespace

bool FipsBuild() {
  const int answer = g_test_answer.load();
  if (answer != kUnset) return answer != 0;
  return KOVRA_ENABLE_FIPS != 0;
}

// The exchange hands back the earlier override, so nested scopes restore correctly when destroyed
// in reverse order.
ScopedFipsBuildForTesting::ScopedFipsBuildForTesting(bool enabled)
    : previous_(g_test_answer.exchange(enabled ? 1 : 0)) {}

ScopedFipsBuildForTesting::~ScopedFipsBuildForTesting() { g_test_answer.store(previous_); }

}  // namespace sessions
