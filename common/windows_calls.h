#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace common {

// The Windows-only system calls that the portable logic needs, behind one
// small interface so that the Windows branches run on any host in tests.
// Paths are UTF-8; the Windows implementation converts at this boundary.
// On other systems the real implementation answers "not supported".
class WindowsCalls {
 public:
  virtual ~WindowsCalls() = default;

  // GetFileAttributesW: the attribute bits, or nullopt when the path is
  // missing or unreadable.
  virtual std::optional<uint32_t> FileAttributes(const std::string& path) = 0;
  // A directory symbolic link at `link` that points to `target`.
  virtual std::error_code CreateDirectoryLink(const std::string& target, const std::string& link) = 0;
  // Removes a directory link entry, never the folder it points to.
  virtual std::error_code RemoveDirectoryLink(const std::string& link) = 0;
  // Sends the console Ctrl-Break event to the process group `pid`.
  virtual std::error_code SendCtrlBreak(int pid) = 0;
  // Calls `handler` on the console Ctrl-Break event instead of ending the
  // process. The handler may run on any thread.
  virtual void SetCtrlBreakHandler(std::function<void()> handler) = 0;
  // The folder that holds the running program, links resolved; empty when
  // it cannot be found.
  virtual std::string ProgramFolder() = 0;
  // The system's version text as RtlGetVersion reports it, such as
  // "10.0.19045"; empty when it cannot be read.
  virtual std::string VersionText() = 0;

  // The registry under HKEY_LOCAL_MACHINE. `key` is a path below the hive
  // ("SYSTEM\\CurrentControlSet\\Services\\KOVRA_RP"). Keys are opened,
  // never created. Errors are the system's (ERROR_FILE_NOT_FOUND, access
  // denied, ...) in std::system_category().
  //
  // A string value (REG_SZ or REG_EXPAND_SZ) as stored, environment
  // references not expanded; nullopt with `error` set on failure.
  virtual std::optional<std::string> RegistryReadString(const std::string& key, const std::string& name,
                                                        std::error_code& error) = 0;
  virtual std::error_code RegistryWriteExpandString(const std::string& key, const std::string& name,
                                                    const std::string& value) = 0;
  virtual std::error_code RegistryWriteDword(const std::string& key, const std::string& name, uint32_t value) = 0;

  // The running processes as the system enumerates them: id and image
  // name ("openvpn.exe"). Empty with `error` set when the snapshot fails.
  struct ProcessEntry {
    int pid = 0;
    std::string name;
    bool operator==(const ProcessEntry&) const = default;
  };
  virtual std::vector<ProcessEntry> ListProcesses(std::error_code& error) = 0;
  // The full path of a process's executable; nullopt with `error` set when
  // it cannot be read (access refused, the process has ended).
  virtual std::optional<std::string> ProcessImagePath(int pid, std::error_code& error) = 0;
};

// Attribute bits in FileAttributes(): a folder, and a reparse point (a
// link: junction, symbolic link, mount point).
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

// The process's implementation: the real one, or a test's.
WindowsCalls& GetWindowsCalls();

// Points GetWindowsCalls() at `calls` while it lives. Tests only.
class ScopedWindowsCallsForTesting {
 public:
  explicit ScopedWindowsCallsForTesting(WindowsCalls* calls);
  ~ScopedWindowsCallsForTesting();
  ScopedWindowsCallsForTesting(const ScopedWindowsCallsForTesting&) = delete;
  ScopedWindowsCallsForTesting& operator=(const ScopedWindowsCallsForTesting&) = delete;

 private:
  WindowsCalls* previous_;
};

}  // namespace common
