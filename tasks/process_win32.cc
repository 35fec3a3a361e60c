#include "tasks/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#include "common/wide_text.h"
#include "common/windows_calls.h"

namespace tasks {
namespace {

using common::UniqueHandle;
using Clock = std::chrono::steady_clock;

// The size we ask for the output pipes' buffers and read at a time.
constexpr DWORD kPipeBuffer = 64 * 1024;
// What a child that we end ourselves (the destructor) exits with.
constexpr UINT kKilledExitCode = 1;
// Reported when the system cannot tell how the child ended.
constexpr int kUnknownExitCode = -1;

std::error_code SystemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// Text of the request in UTF-16; `error` says why not: a NUL would cut the
// text short where the system reads it, and ill-formed UTF-8 has no
// faithful translation. Either way the child would run something else than
// was asked for.
bool Widen(std::string_view text, std::wstring& wide, DWORD& error) {
  if (text.find('\0') != std::string_view::npos) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::optional<std::wstring> converted = common::WideFromUtf8(text);
  if (!converted) {
    error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  wide = std::move(*converted);
  return true;
}

// --- The command line ---------------------------------------------------------

// Appends one argument so that CommandLineToArgvW and the C runtime's own
// parser both give it back unchanged: wrapped in double quotes when it is
// empty or holds a blank or a quote (always, with `force`); inside quotes a
// run of backslashes is doubled where a quote or the closing quote follows
// it, and a quote is escaped with one backslash.
void AppendQuoted(std::wstring& line, std::wstring_view argument, bool force) {
  if (!force && !argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The program comes first and is parsed by a rule of its own: up to the
// first blank, or between the first two quotes, with no escapes. A quote
// cannot be in a Windows file name, so a program holding one is refused.
bool AppendProgram(std::wstring& line, std::wstring_view program) {
  if (program.empty() || program.find(L'"') != std::wstring_view::npos) return false;
  const bool quote = program.find_first_of(L" \t") != std::wstring_view::npos;
  if (quote) line += L'"';
  line += program;
  if (quote) line += L'"';
  return true;
}

// The command interpreter: %COMSPEC% as Windows sets it, else cmd.exe in
// the system folder.
std::wstring CommandInterpreter() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetEnvironmentVariableW(L"COMSPEC", path.data(), static_cast<DWORD>(path.size()));
  if (length > path.size()) {
    path.resize(length);
    length = ::GetEnvironmentVariableW(L"COMSPEC", path.data(), static_cast<DWORD>(path.size()));
  }
  if (length > 0 && length < path.size()) {
    path.resize(length);
    return path;
  }
  length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  if (length == 0 || length >= path.size()) return L"cmd.exe";
  path.resize(length);
  return path + L"\\cmd.exe";
}

// The application name (empty: the system searches for the program) and the
// command line of the request.
struct CommandLine {
  std::wstring application;
  std::wstring line;
};

bool BuildCommandLine(const SpawnRequest& request, CommandLine& command, DWORD& error) {
  std::vector<std::string> words;
  if (const auto* line = std::get_if<std::string>(&request.command)) {
    words.push_back(*line);
  } else {
    words = std::get<std::vector<std::string>>(request.command);
  }
  error = ERROR_INVALID_PARAMETER;
  if (words.empty()) return false;
  std::vector<std::wstring> wide(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    if (!Widen(words[i], wide[i], error)) return false;
  }
  if (request.shell) {
    // /d: no AutoRun commands from the registry run first. /s /c "...":
    // exactly the outer pair of quotes is removed and the rest run as it
    // stands, whatever quotes the line itself holds.
    command.application = CommandInterpreter();
    AppendProgram(command.line, command.application);
    command.line += L" /d /s /c \"";
    command.line += wide[0];
    // Quoted even without blanks, so that & | < > in them stay text.
    for (size_t i = 1; i < wide.size(); ++i) {
      command.line += L' ';
      AppendQuoted(command.line, wide[i], true);
    }
    command.line += L'"';
    return true;
  }
  if (!AppendProgram(command.line, wide[0])) return false;
  for (size_t i = 1; i < wide.size(); ++i) {
    command.line += L' ';
    AppendQuoted(command.line, wide[i], false);
  }
  return true;
}

// --- The environment ------------------------------------------------------

// The block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT:
// "NAME=value\0" entries sorted by name without regard to case (as the
// system keeps it), then one more NUL. False, as on POSIX, for an empty
// name or one holding '=', and also for two names that differ only in case:
// the child would see one of them, and which one would not be ours to say.
bool BuildEnvironmentBlock(const Environment& environment, std::wstring& block, DWORD& error) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : environment) {
    error = ERROR_INVALID_PARAMETER;
    if (name.empty() || name.find('=') != std::string::npos) return false;
    std::wstring wide_name, wide_value;
    if (!Widen(name, wide_name, error) || !Widen(value, wide_value, error)) return false;
    entries.emplace_back(std::move(wide_name), std::move(wide_value));
  }
  auto compare = [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE);
  };
  std::sort(entries.begin(), entries.end(),
            [&](const auto& a, const auto& b) { return compare(a.first, b.first) == CSTR_LESS_THAN; });
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && compare(entries[i - 1].first, entries[i].first) == CSTR_EQUAL) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    block += entries[i].first;
    block += L'=';
    block += entries[i].second;
    block += L'\0';
  }
  // An empty environment is still two NULs; c_str() adds the last one.
  if (entries.empty()) block += L'\0';
  return true;
}

// --- Pipes ----------------------------------------------------------------

// Our ends and the child's ends of its three standard streams. Only the
// child's ends are inheritable.
struct StreamPipes {
  UniqueHandle our_in, our_out, our_err;
  UniqueHandle child_in, child_out, child_err;
};

DWORD MakeInputPipe(UniqueHandle& child_read, UniqueHandle& our_write) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return ::GetLastError();
  child_read = UniqueHandle(read_end);
  our_write = UniqueHandle(write_end);
  return ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) ? 0 : ::GetLastError();
}

// An output stream is a named pipe of one instance whose server end (ours)
// is opened for overlapped reads, so that Communicate can wait for both
// streams and the child's end at once on one thread; CreatePipe's ends
// cannot be read that way. The name is unique to this process and call;
// FILE_FLAG_FIRST_PIPE_INSTANCE makes a name taken by anyone else fail
// rather than connect us to their pipe, and we connect the child's end at
// once, so nobody else can become the writer.
DWORD MakeOutputPipe(UniqueHandle& our_read, UniqueHandle& child_write) {
  static std::atomic<unsigned long> counter{0};
  DWORD error = ERROR_PIPE_BUSY;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\kovra-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    UniqueHandle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, kPipeBuffer, 0, nullptr));
    if (!server.valid()) {
      error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;  // the name is taken
      return error;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // FILE_READ_ATTRIBUTES: runtimes ask what kind of file their output is.
    UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
    if (!client.valid()) return ::GetLastError();
    our_read = std::move(server);
    child_write = std::move(client);
    return 0;
  }
  return error;
}

DWORD MakeStreamPipes(StreamPipes& pipes) {
  if (DWORD rc = MakeInputPipe(pipes.child_in, pipes.our_in)) return rc;
  if (DWORD rc = MakeOutputPipe(pipes.our_out, pipes.child_out)) return rc;
  return MakeOutputPipe(pipes.our_err, pipes.child_err);
}

// Windows 7 hands out console handles as pseudo-handles (low bits 11) that
// the console keeps, not the kernel: they cannot be listed for inheritance
// and need not be, a child on the same console gets them anyway.
bool IsConsolePseudoHandle(HANDLE handle) { return (reinterpret_cast<ULONG_PTR>(handle) & 3) == 3; }

// The handles that a child sharing our standard streams is given: an
// inheritable copy of each real one (ours stay as they are, so that no
// other child started meanwhile inherits them).
DWORD ShareOurStreams(std::array<UniqueHandle, 3>& copies, std::array<HANDLE, 3>& handles) {
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (size_t i = 0; i < 3; ++i) {
    HANDLE ours = ::GetStdHandle(ids[i]);
    handles[i] = ours;
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE || IsConsolePseudoHandle(ours)) continue;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      return ::GetLastError();
    }
    copies[i] = UniqueHandle(copy);
    handles[i] = copy;
  }
  return 0;
}

// Owner of the attribute list that names the only handles a child inherits.
class InheritanceList {
 public:
  InheritanceList() = default;
  InheritanceList(const InheritanceList&) = delete;
  InheritanceList& operator=(const InheritanceList&) = delete;
  ~InheritanceList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  // `handles` must outlive the list: the system keeps the pointer.
  DWORD Init(const std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, telling the size
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return ::GetLastError();
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, const_cast<HANDLE*>(handles.data()),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return ::GetLastError();
    }
    return 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;  // operator new's alignment suits the list
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// --- Reading the output ---------------------------------------------------

// One output stream read with overlapped I/O. Never moved while a read is
// pending: the system writes into `overlapped` and `buffer` until then.
class StreamReader {
 public:
  StreamReader(UniqueHandle& pipe, std::string& sink)
      : pipe_(pipe), sink_(sink), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer_(kPipeBuffer) {
    // Without an event there is nothing to wait on: read nothing rather
    // than hang.
    if (!event_.valid()) pipe_.reset();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // However we leave (an exception included), no read may still target
  // this object's memory.
  ~StreamReader() { Cancel(); }

  bool open() const { return pipe_.valid(); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts one read. False when it completed at once (its data is taken,
  // or the stream ended); true when it is pending.
  bool Start() { return Start(static_cast<DWORD>(buffer_.size())); }

  // The pending read has completed (its event is set): takes its data.
  void Finish() {
    pending_ = false;
    DWORD count = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE)) {
      sink_.append(buffer_.data(), count);
    } else {
      pipe_.reset();  // ERROR_BROKEN_PIPE: the writers are gone
    }
  }

  // Once the child has ended: takes the pending read's data, if any, and
  // then only what is queued in the pipe at this moment, so that a
  // descendant still writing cannot hold us. Closes the stream.
  void TakeQueued() {
    Cancel();
    DWORD queued = 0;
    if (pipe_.valid() && ::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &queued, nullptr)) {
      while (queued > 0 && pipe_.valid()) {
        const DWORD chunk = std::min<DWORD>(queued, static_cast<DWORD>(buffer_.size()));
        const size_t before = sink_.size();
        // The data is there, so the read completes without waiting.
        if (Start(chunk)) Wait();
        const size_t taken = sink_.size() - before;
        if (taken == 0) break;
        queued -= std::min<DWORD>(queued, static_cast<DWORD>(taken));
      }
    }
    pipe_.reset();
  }

 private:
  bool Start(DWORD size) {
    ::ResetEvent(event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buffer_.data(), size, nullptr, &overlapped_)) {
      DWORD count = 0;
      if (::GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE)) sink_.append(buffer_.data(), count);
      return false;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return true;
    }
    pipe_.reset();  // ERROR_BROKEN_PIPE: end of the stream
    return false;
  }

  void Wait() {
    pending_ = false;
    DWORD count = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &count, TRUE)) {
      sink_.append(buffer_.data(), count);
    } else {
      pipe_.reset();
    }
  }

  // Ends a pending read, keeping what it had read before the cancel.
  void Cancel() {
    if (!pending_) return;
    ::CancelIoEx(pipe_.get(), &overlapped_);
    pending_ = false;
    DWORD count = 0;
    // Waits until the system is done with the buffer, cancelled or not.
    if (::GetOverlappedResult(pipe_.get(), &overlapped_, &count, TRUE)) sink_.append(buffer_.data(), count);
  }

  UniqueHandle& pipe_;
  std::string& sink_;
  UniqueHandle event_;
  std::vector<char> buffer_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// What WaitFor...Object takes for the time left until `deadline`:
// INFINITE without one (the largest time point).
DWORD WaitMilliseconds(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left, 0, INFINITE - 1));
}

int ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return kUnknownExitCode;
  return static_cast<int>(code);
}

// Holds a handle of its own to the process: while any handle is open the
// process object, and with it the id, stays ours, so neither the
// Ctrl-Break event nor TerminateProcess can reach a stranger.
class Win32Stopper final : public ChildStopper {
 public:
  Win32Stopper(pid_t pid, HANDLE process) : pid_(pid) {
    HANDLE copy = nullptr;
    if (process != nullptr && ::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, 0,
                                                FALSE, DUPLICATE_SAME_ACCESS)) {
      process_ = UniqueHandle(copy);
    }
  }

  bool Stop(bool force) override {
    if (!process_.valid() || ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
    if (force) return ::TerminateProcess(process_.get(), kKilledExitCode) != 0;
    return !common::GetWindowsCalls().SendCtrlBreak(pid_);
  }

 private:
  const pid_t pid_;
  UniqueHandle process_;
};

}  // namespace

Environment CurrentEnvironment() {
  Environment environment;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return environment;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    const size_t equals = text.find(L'=', 1);
    if (text.starts_with(L"=") || equals == std::wstring_view::npos) continue;
    environment.emplace(common::Utf8FromWide(text.substr(0, equals)), common::Utf8FromWide(text.substr(equals + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return environment;
}

ChildProcess::ChildProcess(pid_t pid, UniqueHandle process, UniqueHandle in, UniqueHandle out, UniqueHandle err)
    : pid_(pid),
      stopper_(std::make_shared<Win32Stopper>(pid, process.get())),
      // Without a process handle there is nothing to wait for or end.
      reaped_(!process.valid()),
      process_(std::move(process)),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)) {}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  // Nobody waited: the child must not outlive its owner. The handle keeps
  // the process object (and its id) ours, so this cannot hit a stranger.
  ::TerminateProcess(process_.get(), kKilledExitCode);
  Reap();
}

ChildOutput ChildProcess::Communicate() { return *Collect(std::nullopt); }

std::optional<ChildOutput> ChildProcess::Communicate(std::chrono::milliseconds limit) { return Collect(limit); }

std::optional<ChildOutput> ChildProcess::Collect(std::optional<std::chrono::milliseconds> limit) {
  ChildOutput output;
  // A child that reads its input to the end gets EOF now.
  in_.reset();
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  bool timed_out = false;
  {
    StreamReader out(out_, output.out), err(err_, output.err);
    StreamReader* readers[2] = {&out, &err};
    while (out.open() || err.open()) {
      // Looked at before every wait, so a descendant that writes without
      // pause cannot keep us from noticing the child's end.
      if (ReapIfEnded()) {
        for (StreamReader* reader : readers) reader->TakeQueued();
        break;
      }
      bool took_data = false;
      for (StreamReader* reader : readers) {
        if (reader->open() && !reader->pending() && !reader->Start()) took_data = true;
      }
      if (took_data) continue;
      // The process first: of several signalled handles the wait reports
      // the first one.
      HANDLE handles[3] = {process_.get()};
      StreamReader* waited[3] = {nullptr};
      DWORD count = 1;
      for (StreamReader* reader : readers) {
        if (!reader->pending()) continue;
        handles[count] = reader->event();
        waited[count++] = reader;
      }
      if (count == 1) continue;  // both streams ended just now
      const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, WaitMilliseconds(deadline));
      if (result == WAIT_TIMEOUT) {
        timed_out = true;
        break;
      }
      if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + count) {
        waited[result - WAIT_OBJECT_0]->Finish();
      } else if (result != WAIT_OBJECT_0) {
        break;  // the wait itself failed: nothing more can be collected
      }
    }
  }
  // Without pipes, or once both streams ended, only the process is left.
  if (limit && !timed_out && !reaped_) {
    timed_out = ::WaitForSingleObject(process_.get(), WaitMilliseconds(deadline)) == WAIT_TIMEOUT;
  }
  // The child alone: its descendants (the program that the command
  // interpreter started) keep running, but with our ends of the pipes
  // closed below they no longer hold us. A job object would reach them too;
  // ending the child is what a time limit needs.
  if (timed_out) stopper_->Stop(true);
  // Closed before reaping: a child still writing then fails its write
  // instead of blocking on a full pipe while we wait for it.
  out_.reset();
  err_.reset();
  output.exit_code = Reap();
  if (timed_out) return std::nullopt;
  return output;
}

int ChildProcess::Wait() {
  // Unread pipes closed first, so a child blocked on a full pipe ends
  // (its write fails) rather than waiting for a reader that never comes.
  in_.reset();
  out_.reset();
  err_.reset();
  return Reap();
}

int ChildProcess::Reap() {
  if (reaped_) return exit_code_;
  const DWORD result = ::WaitForSingleObject(process_.get(), INFINITE);
  // Our handle keeps the id from passing to another process until this
  // object goes; the hook runs before that all the same.
  if (before_reap_) before_reap_();
  reaped_ = true;
  exit_code_ = result == WAIT_OBJECT_0 ? ExitCodeOf(process_.get()) : kUnknownExitCode;
  return exit_code_;
}

bool ChildProcess::ReapIfEnded() {
  if (reaped_) return true;
  const DWORD result = ::WaitForSingleObject(process_.get(), 0);
  if (result == WAIT_TIMEOUT) return false;
  if (before_reap_) before_reap_();
  reaped_ = true;
  exit_code_ = result == WAIT_OBJECT_0 ? ExitCodeOf(process_.get()) : kUnknownExitCode;
  return true;
}

std::unique_ptr<ChildProcess> Spawn(const SpawnRequest& request, std::error_code& error) {
  error.clear();
  auto fail = [&error](DWORD code) {
    error = SystemError(code);
    return nullptr;
  };
  DWORD rc = 0;
  CommandLine command;
  if (!BuildCommandLine(request, command, rc)) return fail(rc);
  std::wstring environment;
  if (request.environment && !BuildEnvironmentBlock(*request.environment, environment, rc)) return fail(rc);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  StreamPipes pipes;
  std::array<UniqueHandle, 3> shared_copies;
  std::array<HANDLE, 3> streams{};
  bool set_streams = false;
  if (request.pipe_streams) {
    if ((rc = MakeStreamPipes(pipes))) return fail(rc);
    streams = {pipes.child_in.get(), pipes.child_out.get(), pipes.child_err.get()};
    set_streams = true;
  } else if ((request.creation_flags & CREATE_NEW_CONSOLE) == 0) {
    // A child asked to have a console of its own writes there; any other
    // one shares our streams, as on POSIX. With none of ours to share (a
    // service has none), it keeps what the system gives it, such as the
    // console that a console program started from a service gets.
    if ((rc = ShareOurStreams(shared_copies, streams))) return fail(rc);
    set_streams = std::any_of(streams.begin(), streams.end(),
                              [](HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; });
  }
  if (set_streams) {
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
  }
  if (request.hide_window) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }

  // Exactly the child's own stream handles are inherited, each once: any
  // other inheritable handle of this process (a pipe of a child that
  // another thread is starting right now) stays out.
  std::vector<HANDLE> inherited;
  if (set_streams) {
    for (HANDLE handle : streams) {
      if (handle == nullptr || handle == INVALID_HANDLE_VALUE || IsConsolePseudoHandle(handle)) continue;
      if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) inherited.push_back(handle);
    }
  }
  InheritanceList inheritance;
  // The attribute list belongs to us; a caller's flag for it alone would
  // make the system read a list we did not give.
  DWORD flags = request.creation_flags & ~static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT);
  if (!inherited.empty()) {
    if ((rc = inheritance.Init(inherited))) return fail(rc);
    startup.lpAttributeList = inheritance.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  } else {
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  }
  if (request.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  // The console Ctrl-Break event goes to a process group, named by its
  // leader's id: only a child that leads one can be sent it by its own id.
  // An id that leads no group would reach no one, or every process on the
  // console, ourselves included. Leading one also keeps the console's Ctrl-C
  // (the interrupt that stops us) from ending the child behind our back.
  if (request.own_session) flags |= CREATE_NEW_PROCESS_GROUP;

  PROCESS_INFORMATION started{};
  // The command line must be writable: CreateProcessW may change it in place.
  std::vector<wchar_t> line(command.line.begin(), command.line.end());
  line.push_back(L'\0');
  if (!::CreateProcessW(command.application.empty() ? nullptr : command.application.c_str(), line.data(), nullptr,
                        nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        request.environment ? environment.data() : nullptr, nullptr, &startup.StartupInfo,
                        &started)) {
    return fail(::GetLastError());
  }
  ::CloseHandle(started.hThread);
  // `pipes` and `shared_copies` drop the child's ends on return; our reads
  // see the end of a stream only once no copy of its write end is left in
  // this process.
  return std::make_unique<ChildProcess>(static_cast<pid_t>(started.dwProcessId), UniqueHandle(started.hProcess),
                                        std::move(pipes.our_in), std::move(pipes.our_out), std::move(pipes.our_err));
}

bool ProcessHasEnded(int pid) {
  if (pid <= 0) return false;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // No such id (ERROR_INVALID_PARAMETER): ended. Access refused: it runs.
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

}  // namespace tasks
