#pragma once

// Starting child processes and waiting for them. The portable part (this
// header) says what to start; process_posix.cc (and a Windows twin) does it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#if defined(_WIN32)
#include "common/unique_handle.h"
#else
#include "common/unique_fd.h"
#endif

namespace tasks {

using Environment = std::map<std::string, std::string>;

// What to start and how.
struct SpawnRequest {
  // A command line for the system shell, or an argument list, program first.
  std::variant<std::string, std::vector<std::string>> command;
  // true: run the command line through the system shell (/bin/sh -c, or the
  // Windows command interpreter). A list given with `shell` has its first
  // entry as the command line and the rest as the shell's $0, $1, ...
  // (Windows: the rest follow the line, each in double quotes.)
  // false: start the program directly, found through PATH; a command line
  // given without `shell` names the program alone.
  bool shell = true;
  // The child's whole environment; nullopt inherits ours.
  std::optional<Environment> environment;
  // true: standard input, output and error are pipes to us. false: the
  // child shares our own three streams.
  bool pipe_streams = true;
  // true: the child leads a process group of its own, so that a time limit
  // (ChildProcess::Communicate) ends it together with every descendant that
  // stays in the group. Ignored on Windows, where only the child itself is
  // ended.
  bool own_group = false;
  // true: the child starts a session of its own (and so a process group of
  // its own): it has no controlling terminal, so nothing it runs can prompt
  // on the terminal the service was started from, or change its modes.
  // Without pipes, its standard input is /dev/null. On Windows the child
  // leads a console process group of its own (CREATE_NEW_PROCESS_GROUP):
  // the console's Ctrl-C does not reach it, and a Ctrl-Break sent to its
  // id reaches it alone.
  bool own_session = false;
  // Windows only: process-creation flags and a hidden window. Ignored
  // elsewhere.
  uint32_t creation_flags = 0;
  bool hide_window = false;

  bool operator==(const SpawnRequest&) const = default;
};

// What a child left when it ended.
struct ChildOutput {
  std::string out;
  std::string err;
  // The exit status, or minus the signal number that ended the child. On
  // Windows, the process's exit code (a DWORD, so NTSTATUS codes such as
  // 0xC000013A come out negative).
  int exit_code = 0;

  bool operator==(const ChildOutput&) const = default;
};

// Ends one child from any thread while another thread waits for it. It
// never reaches a stranger: once the child has been reaped (and its id may
// belong to someone else) nothing is sent any more.
class ChildStopper {
 public:
  virtual ~ChildStopper() = default;
  // force false: asks the child to end (SIGTERM; on Windows the console
  // Ctrl-Break event). force true: ends it at once (SIGKILL;
  // TerminateProcess). False when the child has already been reaped or the
  // system refused.
  virtual bool Stop(bool force) = 0;
};

// Owns one started child and our ends of its pipes. Destroying an object
// whose child was not waited for kills the child (SIGKILL; TerminateProcess
// on Windows) and reaps it, so no child outlives its owner unreaped.
// Communicate() is virtual only so that a test can make the reading of a
// real child's output fail; nothing in the service derives from this.
class ChildProcess {
 public:
#if defined(_WIN32)
  // Windows keeps the process handle: the id alone could be reused by
  // another process once the child has ended.
  ChildProcess(pid_t pid, common::UniqueHandle process, common::UniqueHandle in, common::UniqueHandle out,
               common::UniqueHandle err);
#else
  ChildProcess(pid_t pid, common::UniqueFd in, common::UniqueFd out, common::UniqueFd err);
#endif
  virtual ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Runs `hook` once, on the thread that waits, when the child has ended
  // and before it is reaped: until then its id cannot pass to another
  // process, so whatever records the id can let go of it in time. Set it
  // before waiting.
  void SetBeforeReap(std::function<void()> hook) { before_reap_ = std::move(hook); }
  // Shared with whoever must be able to end the child while this object
  // waits for it on another thread; valid for as long as anyone holds it.
  std::shared_ptr<ChildStopper> stopper() const { return stopper_; }

  // Closes the child's standard input at once, collects everything it
  // writes to standard output and standard error (both drained together,
  // so a child that fills one pipe never blocks) and waits for it to end.
  // Without pipes, only waits. Call at most once, from one thread.
  // Once the child itself has ended, only what is already queued in the
  // pipes is taken: a descendant that keeps them open (`sleep 100 &`) does
  // not hold us, and whatever it writes later is lost.
  virtual ChildOutput Communicate();
  // Communicate for at most `limit`. nullopt when the child was still
  // running then: it has been killed (SIGKILL), with its process group when
  // it leads one (SpawnRequest::own_group), and reaped, and what it wrote
  // is dropped. On Windows the child alone is ended (TerminateProcess): a
  // descendant keeps running but no longer holds us, since our ends of the
  // pipes are closed. Without pipes the same limit bounds the wait.
  std::optional<ChildOutput> Communicate(std::chrono::milliseconds limit);
  // Waits for the child to end; the exit code as in ChildOutput. The pipes
  // are closed unread first.
  int Wait();

 private:
  // Both Communicate calls; nullopt only when `limit` passed.
  std::optional<ChildOutput> Collect(std::optional<std::chrono::milliseconds> limit);
  int Reap();
  // Reaps the child without blocking; true once it has ended (and is reaped).
  bool ReapIfEnded();

  pid_t pid_;
  std::shared_ptr<ChildStopper> stopper_;
  std::function<void()> before_reap_;
  bool reaped_ = false;
  int exit_code_ = -1;  // valid once reaped_
#if defined(_WIN32)
  common::UniqueHandle process_;
  common::UniqueHandle in_, out_, err_;
#else
  common::UniqueFd in_, out_, err_;
#endif
};

#if defined(_WIN32)
// Our own environment with UTF-8 names and values, for a child's copy: the
// C runtime's `environ` is in the ANSI code page on Windows. The entries
// that the system keeps for each drive's working folder ("=C:=C:\...")
// are left out.
Environment CurrentEnvironment();
#endif

// Starts the child. On failure (the program is missing, not executable, no
// resources) returns nullptr and puts the system's reason in `error`. The
// child does not inherit our signal mask, and SIGINT, SIGTERM and SIGPIPE
// are at their defaults in it. Our own descriptors are close-on-exec, so
// the child gets only its three streams. On Windows the child likewise
// inherits only its three stream handles (an explicit inheritance list).
std::unique_ptr<ChildProcess> Spawn(const SpawnRequest& request, std::error_code& error);

// True once no process with the id `pid` runs any more (it has ended and,
// on POSIX, been reaped). Any doubt, such as a process we may not look at,
// counts as still running.
bool ProcessHasEnded(int pid);

}  // namespace tasks
