#pragma once

// What a service process holds, read from /proc: the soak tests compare it
// before and after a long load, where a leak of one descriptor, thread or
// zombie per request or session would show.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace footprint {

struct Footprint {
  size_t fds = 0;
  size_t threads = 0;
  long rss_kib = 0;
  std::vector<std::string> children;  // "pid state name", zombies included
};

// The entries of a folder (0 when it cannot be read).
size_t CountEntries(const std::string& folder);

// Every process whose parent is `parent`, found through /proc/*/stat: a
// zombie shows there as well (state Z) until the parent reaps it.
std::vector<std::string> ChildrenOf(pid_t parent);

Footprint Measure(pid_t pid);

// "a, b, c", or "none".
std::string Joined(const std::vector<std::string>& items);

// Reads the footprint until `settled` holds or `limit` has passed; the last
// reading either way. The service finishes its last commands and closes its
// last connections a little after the peers have gone.
Footprint WaitForFootprint(pid_t pid, const std::function<bool(const Footprint&)>& settled,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// The baseline: no child left, and descriptors and threads unchanged over
// two readings, so no request of the warm-up is still under way.
Footprint SteadyFootprint(pid_t pid);

}  // namespace footprint
