// Replaces tasks/process_posix.cc in the fuzz build (see recording_process.h).

#include "fuzz/support/recording_process.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace fuzz_support {
namespace {

std::mutex g_mutex;
std::vector<tasks::SpawnRequest> g_spawns;  // guarded by g_mutex
bool g_succeed = false;                     // guarded by g_mutex

}  // namespace

void ResetSpawns(bool succeed) {
  std::lock_guard lock(g_mutex);
  g_spawns.clear();
  g_succeed = succeed;
}

std::vector<tasks::SpawnRequest> RecordedSpawns() {
  std::lock_guard lock(g_mutex);
  return g_spawns;
}

}  // namespace fuzz_support

namespace tasks {

// The fake child holds no pipes and no process: reaped from the start, so
// nothing ever waits for or signals a real pid.
ChildProcess::ChildProcess(pid_t pid, common::UniqueFd in, common::UniqueFd out, common::UniqueFd err)
    : pid_(pid), reaped_(true), exit_code_(0), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::~ChildProcess() = default;

ChildOutput ChildProcess::Communicate() { return ChildOutput{}; }

std::optional<ChildOutput> ChildProcess::Communicate(std::chrono::milliseconds) { return ChildOutput{}; }

int ChildProcess::Wait() { return exit_code_; }

std::unique_ptr<ChildProcess> Spawn(const SpawnRequest& request, std::error_code& error) {
  std::lock_guard lock(fuzz_support::g_mutex);
  fuzz_support::g_spawns.push_back(request);
  if (!fuzz_support::g_succeed) {
    error = std::error_code(ENOENT, std::system_category());
    return nullptr;
  }
  error.clear();
  return std::make_unique<ChildProcess>(fuzz_support::kFakeChildPid, common::UniqueFd(), common::UniqueFd(),
                                        common::UniqueFd());
}

}  // namespace tasks
