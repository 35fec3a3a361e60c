/*
 * Builds a snapshot of a process from /proc: entry counts of its fd and task folders, one number
 * from its status text, and a search of the other processes for its children. Measure makes these
 * reads one after another, so a snapshot does not show a single instant. WaitForFootprint repeats
 * it until a predicate accepts, and SteadyFootprint passes a predicate that remembers the reading
 * before.
 */
#include "tests/service/footprint.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/temp_dir.h"

namespace footprint {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `field` carries its colon, so the number is parsed right behind it: "VmRSS:   5120 kB" gives
// 5120, strtol skipping the blanks and stopping at the unit. The result is -1 when no line starts
// with `field`, as for a zombie, which has no VmRSS line.
long StatusKib(pid_t pid, std::string_view field) {
  std::istringstream status(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

size_t CountEntries(const std::string& folder) {
  std::error_code error;
  size_t count = 0;
  // The error_code overloads keep a folder that vanishes from throwing; an error midway ends the
  // count at what was reached.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> children;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test_support::ReadFile(it->path().string() + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    // In "42 (sh) Z 7" the last bracket is at 6, so the state is at 8 and the parent's number
    // starts at 10; the length check above keeps both offsets inside the text.
    const char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent) children.push_back(name + " " + state + " " + stat.substr(open + 1, close - open - 1));
  }
  return children;
}

Footprint Measure(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {CountEntries(proc + "/fd"), CountEntries(proc + "/task"), StatusKib(pid, "VmRSS:"), ChildrenOf(pid)};
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "none" : text;
}

Footprint WaitForFootprint(pid_t pid, const std::function<bool(const Footprint&)>& settled,
                           std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  Footprint now = Measure(pid);
  // `settled` sees each reading exactly once, which a predicate with a memory relies on.
  while (!settled(now) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = Measure(pid);
  }
  return now;
}

Footprint SteadyFootprint(pid_t pid) {
  Footprint previous = Measure(pid);
  return WaitForFootprint(pid, [&previous](const Footprint& now) {
    const bool steady = now.children.empty() && now.fds == previous.fds && now.threads == previous.threads;
    // Updated after the comparison, so neighbouring readings are compared, not each one with the
    // first.
    previous = now;
    return steady;
  });
}

}  // namespace footprint
