#include "tasks/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace tasks {
namespace {

using common::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr char kShell[] = "/bin/sh";
constexpr size_t kReadChunk = 64 * 1024;
// How often Communicate asks whether the child itself has ended while its
// pipes are still open.
constexpr std::chrono::milliseconds kExitCheckInterval(100);
// The longest nap between such checks once both pipes are closed under a
// time limit (no read wakes us any more).
constexpr std::chrono::milliseconds kClosedPipesCheckInterval(5);
// Reported when the child was reaped by someone else (SIGCHLD ignored, or a
// stray waitpid(-1)) and its status is lost.
constexpr int kUnknownExitCode = -1;

// Put back at their defaults in the child. The service ignores SIGPIPE
// and may ignore or handle the others; a child that inherits an ignored
// SIGPIPE keeps writing into a closed pipe instead of ending.
constexpr int kDefaultSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD};

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return kUnknownExitCode;
}

// Owners of posix_spawn's two setup objects; `status` is the errno of init.
struct SpawnAttributes {
  posix_spawnattr_t value;
  int status = posix_spawnattr_init(&value);
  ~SpawnAttributes() {
    if (status == 0) posix_spawnattr_destroy(&value);
  }
};
struct FileActions {
  posix_spawn_file_actions_t value;
  int status = posix_spawn_file_actions_init(&value);
  ~FileActions() {
    if (status == 0) posix_spawn_file_actions_destroy(&value);
  }
};

// Our ends and the child's ends of its three standard streams.
struct StreamPipes {
  UniqueFd our_in, our_out, our_err;
  UniqueFd child_in, child_out, child_err;
};

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The program's argument list, or empty when the request names nothing.
std::vector<std::string> BuildArgv(const SpawnRequest& request) {
  std::vector<std::string> argv;
  if (request.shell) argv = {kShell, "-c"};
  if (const auto* line = std::get_if<std::string>(&request.command)) {
    argv.push_back(*line);
  } else {
    const auto& list = std::get<std::vector<std::string>>(request.command);
    if (list.empty()) return {};
    argv.insert(argv.end(), list.begin(), list.end());
  }
  return argv;
}

// "NAME=value" entries; false if a name is empty or holds '=', or anything
// holds a NUL, which would silently give the child a different environment.
bool BuildEnvironment(const Environment& environment, std::vector<std::string>& entries) {
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || HasNul(name) || HasNul(value)) {
      return false;
    }
    entries.push_back(name + "=" + value);
  }
  return true;
}

// The NULL-terminated pointer array exec wants; borrows from `strings`.
std::vector<char*> PointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Moves a descriptor above 0..2. If our own standard streams are closed,
// pipe2() hands out those numbers, and one child end could then be
// overwritten by an earlier dup2 before it is duplicated itself.
int RaiseAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (raised < 0) return errno;
  fd = UniqueFd(raised);
  return 0;
}

// Close-on-exec from the start, so a child started by another thread at the
// same moment never holds our ends (its reader would then never see EOF).
int MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  if (int rc = RaiseAboveStdio(read_end)) return rc;
  return RaiseAboveStdio(write_end);
}

int MakeStreamPipes(StreamPipes& pipes) {
  if (int rc = MakePipe(pipes.child_in, pipes.our_in)) return rc;
  if (int rc = MakePipe(pipes.our_out, pipes.child_out)) return rc;
  return MakePipe(pipes.our_err, pipes.child_err);
}

// Default signals, an empty mask and, with `own_group`, a new process
// group named after the child (group 0); with `own_session`, a new session,
// which also makes that group.
int SetUpAttributes(posix_spawnattr_t& attributes, bool own_group, bool own_session) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
  if (int rc = posix_spawnattr_setsigmask(&attributes, &empty)) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attributes, &defaults)) return rc;
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (own_group) {
    if (int rc = posix_spawnattr_setpgroup(&attributes, 0)) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  return posix_spawnattr_setflags(&attributes, static_cast<short>(flags));
}

// `pipes` is null when the child shares our standard streams; then
// `null_input` gives it /dev/null to read instead of ours.
int SetUpFileActions(posix_spawn_file_actions_t& actions, const StreamPipes* pipes, bool null_input) {
  if (!pipes && null_input) {
    if (int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  }
  if (pipes) {
    // dup2 clears close-on-exec on the copies, so exactly these survive exec.
    if (int rc = posix_spawn_file_actions_adddup2(&actions, pipes->child_in.get(), STDIN_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, pipes->child_out.get(), STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions, pipes->child_err.get(), STDERR_FILENO)) return rc;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are all close-on-exec; this also keeps out any a
  // library or our launcher left inheritable, so a root child gets nothing
  // beyond its three streams.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1)) return rc;
#endif
  return 0;
}

// Reads once from a stream poll() reported. False when the stream is
// finished: end of file, or an error that more reading will not cure.
bool ReadSome(int fd, std::string& sink) {
  char buffer[kReadChunk];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n > 0) sink.append(buffer, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EAGAIN);
}

// Reads only what is queued in the pipe right now. Used once the child has
// ended: whoever still writes is a descendant we do not wait for, and one
// that writes without pause would otherwise keep us reading forever.
void ReadQueued(int fd, std::string& sink) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return;
  char buffer[kReadChunk];
  while (queued > 0) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, static_cast<size_t>(queued)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink.append(buffer, static_cast<size_t>(n));
    queued -= static_cast<int>(n);
  }
}

struct OutputStream {
  UniqueFd* fd;
  std::string* sink;
};

// One poll() over the streams still open; closes those that finished.
// False if poll() itself failed and nothing more can be collected.
bool PollOnce(OutputStream (&streams)[2], int timeout_ms) {
  pollfd fds[2];
  OutputStream* polled[2];
  nfds_t count = 0;
  for (auto& stream : streams) {
    if (!stream.fd->valid()) continue;
    fds[count] = {stream.fd->get(), POLLIN, 0};
    polled[count++] = &stream;
  }
  int ready = ::poll(fds, count, timeout_ms);
  if (ready < 0) return errno == EINTR;
  for (nfds_t i = 0; i < count && ready > 0; ++i) {
    if (fds[i].revents == 0) continue;
    if (!ReadSome(fds[i].fd, *polled[i]->sink)) polled[i]->fd->reset();
  }
  return true;
}

// Reaping and signalling under one lock: a signal is sent only while the
// child is not yet reaped, so its id cannot have passed to a stranger.
class PosixStopper final : public ChildStopper {
 public:
  explicit PosixStopper(pid_t pid) : pid_(pid), reaped_(pid <= 0) {}

  bool Stop(bool force) override {
    std::lock_guard lock(mutex_);
    return !reaped_ && ::kill(pid_, force ? SIGKILL : SIGTERM) == 0;
  }

  // SIGKILL to the child's process group and to the child. While the child
  // is unreaped its id is taken, so a group of that id is one the child
  // made (SpawnRequest::own_group); without one, the first kill finds
  // nothing.
  void KillGroup() {
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  // The wait status, or nullopt while the child runs (`block` false).
  // The end is first seen with WNOWAIT, which leaves the child unreaped:
  // blocking waits thus happen outside the lock (Stop is never held up by
  // a long-running child), and `before_reap` runs while the id is still
  // the child's.
  std::optional<int> Reap(bool block, const std::function<void()>& before_reap) {
    siginfo_t info{};
    int rc;
    do {
      info.si_pid = 0;
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return std::nullopt;  // still running (WNOHANG)
    if (before_reap) before_reap();
    std::lock_guard lock(mutex_);
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = true;
    return result == pid_ ? ExitCodeOf(status) : kUnknownExitCode;
  }

 private:
  std::mutex mutex_;
  const pid_t pid_;
  bool reaped_;  // guarded by mutex_
};

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      // Without a real pid there is nothing to wait for, and kill() or
      // waitpid() on 0 or -1 would reach other processes.
      stopper_(std::make_shared<PosixStopper>(pid)),
      reaped_(pid <= 0),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)) {}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // Nobody waited: the child must neither outlive its owner nor stay a
  // zombie. The pid is still ours until reaped, so this cannot hit a
  // stranger that reused it.
  stopper_->Stop(true);
  Reap();
}

ChildOutput ChildProcess::Communicate() { return *Collect(std::nullopt); }

std::optional<ChildOutput> ChildProcess::Communicate(std::chrono::milliseconds limit) { return Collect(limit); }

std::optional<ChildOutput> ChildProcess::Collect(std::optional<std::chrono::milliseconds> limit) {
  ChildOutput output;
  // A child that reads its input to the end (cat) gets EOF now.
  in_.reset();
  OutputStream streams[2] = {{&out_, &output.out}, {&err_, &output.err}};
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto next_exit_check = std::min(Clock::now() + kExitCheckInterval, deadline);
  Clock::duration closed_nap = std::chrono::microseconds(50);
  for (;;) {
    const bool pipes_open = out_.valid() || err_.valid();
    // Without a limit, a child whose pipes are closed is waited for below.
    if (!pipes_open && !limit) break;
    // Checked on a clock rather than on quiet polls, so a descendant that
    // writes without pause cannot keep us from noticing the child's end.
    const auto now = Clock::now();
    if (now >= next_exit_check || !pipes_open) {
      if (ReapIfEnded()) {
        for (auto& stream : streams) {
          if (stream.fd->valid()) ReadQueued(stream.fd->get(), *stream.sink);
        }
        break;
      }
      if (now >= deadline) {
        // Killed while unreaped (the id still the child's), then reaped.
        static_cast<PosixStopper&>(*stopper_).KillGroup();
        out_.reset();
        err_.reset();
        Reap();
        return std::nullopt;
      }
      if (!pipes_open) {
        // No read wakes us any more: naps that start short and grow, so a
        // child that ends right after closing its streams (the usual case)
        // costs a fraction of a millisecond, not a whole interval.
        std::this_thread::sleep_for(std::min<Clock::duration>(closed_nap, deadline - now));
        closed_nap = std::min<Clock::duration>(closed_nap * 2, kClosedPipesCheckInterval);
        continue;
      }
      next_exit_check = std::min(now + kExitCheckInterval, deadline);
    }
    // With no pipe left open this only sleeps until the next check. A
    // failed poll() leaves nothing more to collect.
    if (!PollOnce(streams, MillisecondsUntil(next_exit_check))) {
      out_.reset();
      err_.reset();
    }
  }
  // Closed before reaping: a child still writing then gets EPIPE instead of
  // blocking on a full pipe while we wait for it.
  out_.reset();
  err_.reset();
  output.exit_code = Reap();
  return output;
}

int ChildProcess::Wait() {
  // Unread pipes closed first, so a child blocked on a full pipe ends
  // (EPIPE) rather than waiting for a reader that never comes.
  in_.reset();
  out_.reset();
  err_.reset();
  return Reap();
}

int ChildProcess::Reap() {
  if (reaped_) return exit_code_;
  exit_code_ = *static_cast<PosixStopper&>(*stopper_).Reap(true, before_reap_);
  reaped_ = true;
  return exit_code_;
}

bool ChildProcess::ReapIfEnded() {
  if (reaped_) return true;
  const std::optional<int> code = static_cast<PosixStopper&>(*stopper_).Reap(false, before_reap_);
  if (!code) return false;
  reaped_ = true;
  exit_code_ = *code;
  return true;
}

// creation_flags and hide_window mean nothing here and are ignored.
std::unique_ptr<ChildProcess> Spawn(const SpawnRequest& request, std::error_code& error) {
  error.clear();
  auto fail = [&error](int code) {
    error = std::error_code(code, std::system_category());
    return nullptr;
  };
  std::vector<std::string> argv = BuildArgv(request);
  // A NUL would cut an argument short: the child would run something else
  // than was asked for.
  if (argv.empty() || std::any_of(argv.begin(), argv.end(), HasNul)) return fail(EINVAL);
  std::vector<std::string> environment;
  if (request.environment && !BuildEnvironment(*request.environment, environment)) return fail(EINVAL);

  SpawnAttributes attributes;
  FileActions actions;
  if (attributes.status) return fail(attributes.status);
  if (actions.status) return fail(actions.status);
  StreamPipes pipes;
  if (request.pipe_streams) {
    if (int rc = MakeStreamPipes(pipes)) return fail(rc);
  }
  if (int rc = SetUpAttributes(attributes.value, request.own_group, request.own_session)) return fail(rc);
  if (int rc = SetUpFileActions(actions.value, request.pipe_streams ? &pipes : nullptr, request.own_session)) {
    return fail(rc);
  }

  std::vector<char*> argv_pointers = PointersTo(argv);
  std::vector<char*> environment_pointers = PointersTo(environment);
  char** envp = request.environment ? environment_pointers.data() : environ;
  pid_t pid = -1;
  // glibc reports a failed exec (missing program, no permission) here as
  // the return value, not later as an exit status. Without the shell,
  // posix_spawnp searches our PATH, not the PATH handed to the child.
  int rc = request.shell
               ? posix_spawn(&pid, kShell, &actions.value, &attributes.value, argv_pointers.data(), envp)
               : posix_spawnp(&pid, argv[0].c_str(), &actions.value, &attributes.value, argv_pointers.data(), envp);
  if (rc != 0) return fail(rc);
  // `pipes` drops the child's ends on return; our reads see EOF only once
  // no copy of a write end is left in this process.
  return std::make_unique<ChildProcess>(pid, std::move(pipes.our_in), std::move(pipes.our_out),
                                        std::move(pipes.our_err));
}

bool ProcessHasEnded(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace tasks
