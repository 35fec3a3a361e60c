/*
 * Chooses the implementation anew on each call: the test pointer when one is set, else the
 * system's.
 */
#include "common/windows_calls.h"

#include <atomic>

namespace common {

// Defined once per system: windows_calls_posix.cc or windows_calls_win32.cc.
WindowsCalls& SystemWindowsCalls();

namespace {
std::atomic<WindowsCalls*> g_test_calls{nullptr};
}  // namespace

WindowsCalls& GetWindowsCalls() {
  WindowsCalls* calls = g_test_calls.load();
  return calls != nullptr ? *calls : SystemWindowsCalls();
}

ScopedWindowsCallsForTesting::ScopedWindowsCallsForTesting(WindowsCalls* calls)
    : previous_(g_test_calls.exchange(calls)) {}

// Puts back the pointer found at construction, so nested scopes must end in reverse order.
ScopedWindowsCallsForTesting::~ScopedWindowsCallsForTesting() { g_test_calls.store(previous_); }

}  // namespace common
