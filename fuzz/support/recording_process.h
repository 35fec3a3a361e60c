#pragma once

// The fuzz build's stand-in for tasks/process_posix.cc. tasks::Spawn here
// records what it was asked to start and never starts anything: a fuzzed
// request that reached the executor must not run a command on this machine,
// whatever it is. Depending on the current setting it answers with a child
// that "ended at once" (so the asynchronous launch path and its waiter
// thread run too) or with a failure to start.

#include <sys/types.h>

#include <vector>

#include "tasks/process.h"

namespace fuzz_support {

// The pid that the recorded children report.
inline constexpr pid_t kFakeChildPid = 424242;

// Clears the record; later Spawn calls succeed (a fake child) or fail
// (ENOENT) as `succeed` says.
void ResetSpawns(bool succeed);

// What Spawn was asked to start since the last ResetSpawns, in order.
std::vector<tasks::SpawnRequest> RecordedSpawns();

}  // namespace fuzz_support
