#pragma once

// Whether processes still run, for tests of commands that are ended
// together with their descendants. Zombies count as ended: a killed
// descendant is reaped by whichever init adopted it, at its own pace.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// The state letter and the process group in /proc/<pid>/stat; false when
// there is no such process.
inline bool ReadStat(const std::string& pid, char& state, pid_t& group) {
  // A process that ends between the open and the read fails the read
  // (ESRCH): streamed into a string, that is an empty text, not an
  // exception as an istreambuf_iterator would throw.
  std::ifstream file("/proc/" + pid + "/stat");
  std::ostringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // "pid (name) state ppid pgrp ...": the name may hold blanks and ')'.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  pid_t parent = 0;
  return static_cast<bool>(fields >> state >> parent >> group);
}

inline bool IsRunning(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return ReadStat(std::to_string(pid), state, group) && state != 'Z';
}

inline bool GroupHasRunningMember(pid_t group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    char state = 0;
    pid_t member_of = 0;
    if (ReadStat(name, state, member_of) && member_of == group && state != 'Z') return true;
  }
  return false;
}

// Waits up to a generous bound (a SIGKILL takes effect once the process is
// next scheduled) until nothing of `group` and none of `pids` runs. True
// once so.
inline bool AllEnd(pid_t group, const std::vector<pid_t>& pids = {}) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto running = [&] {
    for (pid_t pid : pids) {
      if (IsRunning(pid)) return true;
    }
    return GroupHasRunningMember(group);
  };
  while (running()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The numbers in `text` ("4242 4243\n"), in order.
inline std::vector<pid_t> Pids(const std::string& text) {
  std::istringstream numbers(text);
  std::vector<pid_t> pids;
  for (pid_t pid; numbers >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace test_support
