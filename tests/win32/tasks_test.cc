// The task table's Windows paths against the real system: the link into
// the desktop program's log folder refuses links and other spellings, and
// the forced ways of ending OpenVPN reach the stand-in that the service
// started and no other openvpn.exe. (Asking one to end takes the console
// Ctrl-Break event, which Wine does not send.)

#include "tasks/base_tasks.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include "common/wide_text.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "sessions/running_sessions.h"
#include "tasks/command_exec.h"
#include "tasks/process.h"
#include "tests/support/log_capture.h"
#include "tests/win32/test_support.h"

namespace tasks {
namespace {

namespace fs = std::filesystem;
using host::LogLevel;
using nlohmann::json;
using win32_test::HelperPath;
using win32_test::KillIfStuck;

std::error_code SystemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// --- The log folder link ------------------------------------------------------

// Makes `link` (a new, empty folder) a junction to the folder `target`: the
// reparse point that any user can make in a folder of their own, where a
// symbolic link needs a privilege.
std::error_code MakeJunction(const fs::path& link, const fs::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return SystemError(::GetLastError());
  common::UniqueHandle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return SystemError(::GetLastError());
  // The mount-point form of REPARSE_DATA_BUFFER, which the user-mode
  // headers leave out: tag, data length, a reserved word, then offsets and
  // lengths (bytes, no terminator) of the two names in the path buffer.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  std::wstring names = substitute + L'\0' + print + L'\0';
  const WORD header[4] = {0, static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                          static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                          static_cast<WORD>(print.size() * sizeof(wchar_t))};
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD data_length = static_cast<WORD>(sizeof(header) + names.size() * sizeof(wchar_t));
  std::vector<char> buffer(8 + data_length);
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, &data_length, 2);
  std::memcpy(buffer.data() + 8, header, sizeof(header));
  std::memcpy(buffer.data() + 8 + sizeof(header), names.data(), names.size() * sizeof(wchar_t));
  DWORD returned = 0;
  if (!::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                         nullptr, 0, &returned, nullptr)) {
    return SystemError(::GetLastError());
  }
  return {};
}

// Under Wine: runs a program of the host system with `option` and the
// host's names of `paths`, through Wine's own entry points for that. Only
// for `ln` and `rm`, which return at once (and wine-test.sh bounds the
// whole run).
std::error_code RunOnHost(const char* program, const char* option, const std::vector<fs::path>& paths) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  using Spawn = LONG(CDECL*)(char* const* argv, int wait);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  auto spawn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (unix_name == nullptr || spawn == nullptr) return SystemError(ERROR_NOT_SUPPORTED);
  std::vector<std::string> words = {program, option};
  for (const fs::path& path : paths) {
    char* name = unix_name(path.c_str());
    if (name == nullptr) return SystemError(ERROR_PATH_NOT_FOUND);
    words.emplace_back(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return spawn(argv.data(), /*wait=*/1) == 0 ? std::error_code() : SystemError(ERROR_NOT_SUPPORTED);
}

std::string Utf8(const fs::path& path) { return common::Utf8FromWide(path.wstring()); }

bool Exists(const fs::path& path) { return common::GetWindowsCalls().FileAttributes(Utf8(path)).has_value(); }

class Win32Symlink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link's target, the service's own log folder, must exist.
    host::audit_local_backend_log_folder();
    for (const fs::path& made : {plain_, target_, target_ / L"below"}) fs::create_directories(made);
  }
  // The links go first: removing the folder with its content would go
  // through a link into the folder it leads to (the service's log folder).
  void TearDown() override {
    for (const fs::path& link : {plain_ / L"server", target_ / L"below" / L"server", root_.path() / L"link"}) {
      const std::optional<uint32_t> attributes = common::GetWindowsCalls().FileAttributes(Utf8(link));
      if (attributes && (*attributes & common::kFileAttributeReparsePoint) != 0) {
        std::error_code error = common::GetWindowsCalls().RemoveDirectoryLink(Utf8(link));
        // Wine removes no link of the host's through the system call.
        if (error && !win32_test::WineVersion().empty()) error = RunOnHost("rm", "-f", {link});
        EXPECT_FALSE(error) << Utf8(link) << ": " << error.message();
      }
    }
  }

  // What one request leaves: the refusal lines.
  std::vector<std::string> Refusals(const std::string& folder) {
    test_support::LogCapture log;
    EXPECT_FALSE(func_symlink(json::array({folder}))) << "the request always answers -1";
    std::vector<std::string> refusals;
    for (const std::string& line : log.Messages(LogLevel::kError)) {
      if (line.starts_with("SECURITY: refusing to link")) refusals.push_back(line);
    }
    return refusals;
  }

  win32_test::TempDir root_{L"kovra-symlink"};
  const fs::path plain_ = root_.path() / L"plain ü";
  const fs::path target_ = root_.path() / L"target";
};

TEST_F(Win32Symlink, OtherSpellingsOfAPlainFolderAreRefused) {
  const std::string plain = Utf8(plain_);
  ASSERT_TRUE(plain.size() > 3 && plain[1] == ':' && plain[2] == '\\') << plain;
  const std::string share = "\\\\localhost\\" + plain.substr(0, 1) + "$" + plain.substr(2);
  const std::string name = Utf8(plain_.filename());
  const std::vector<std::string> kSpellings = {
      R"(\\host\x)",
      R"(\\host@80\x)",
      share,
      R"(\\?\)" + plain,
      R"(\\.\)" + plain,
      plain + ":stream",
      plain + R"(\..\)" + name,
      Utf8(plain_.parent_path().filename()) + "\\" + name,
  };
  for (const std::string& folder : kSpellings) {
    SCOPED_TRACE(folder);
    EXPECT_THAT(Refusals(folder), ::testing::ElementsAre(::testing::HasSubstr(folder)));
    EXPECT_FALSE(Exists(plain_ / L"server")) << "a refusal made the link all the same";
  }
}

TEST_F(Win32Symlink, FoldersThroughALinkAreRefused) {
  const fs::path link = root_.path() / L"link";
  std::error_code made = MakeJunction(link, target_);
  if (made && !win32_test::WineVersion().empty()) {
    ::RemoveDirectoryW(link.c_str());
    // Wine makes no junction (8.0 refuses the request), but shows a
    // symbolic link of the host system as a reparse point.
    made = RunOnHost("ln", "-s", {target_, link});
  }
  const std::optional<uint32_t> attributes = common::GetWindowsCalls().FileAttributes(Utf8(link));
  if (made || !attributes || (*attributes & common::kFileAttributeReparsePoint) == 0) {
    GTEST_SKIP() << "this system makes no junction or link here (" << made.message() << ")";
  }
  ASSERT_TRUE(Exists(link / L"below")) << "the link leads to the target";
  for (const fs::path& folder : {link, link / L"below"}) {
    SCOPED_TRACE(Utf8(folder));
    EXPECT_THAT(Refusals(Utf8(folder)), ::testing::ElementsAre(::testing::HasSubstr(
                                            "'" + Utf8(link) + "' is a link (reparse point)")));
  }
  EXPECT_FALSE(Exists(target_ / L"server"));
  EXPECT_FALSE(Exists(target_ / L"below" / L"server"));
  // The folder it leads to is a plain folder when named as such.
  EXPECT_THAT(Refusals(Utf8(target_ / L"below")), ::testing::IsEmpty());
}

TEST_F(Win32Symlink, PlainLocalFolderIsAccepted) {
  EXPECT_THAT(Refusals(Utf8(plain_)), ::testing::IsEmpty());
  // Whether the link itself can be made depends on the account (and on
  // Wine, whose CreateSymbolicLinkW may be a stub); if it was, it is one.
  if (const std::optional<uint32_t> link = common::GetWindowsCalls().FileAttributes(Utf8(plain_ / L"server"))) {
    EXPECT_NE(0u, *link & common::kFileAttributeReparsePoint);
  }
  EXPECT_THAT(Refusals(Utf8(root_.path() / L"missing")),
              ::testing::ElementsAre(::testing::HasSubstr("is missing or cannot be read")));
}

// --- Ending OpenVPN ------------------------------------------------------------

std::unique_ptr<ChildProcess> StartStandIn() {
  SpawnRequest request;
  request.command = std::vector<std::string>{HelperPath("openvpn.exe"), "--wait"};
  request.shell = false;
  std::error_code error;
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, error);
  EXPECT_NE(nullptr, child) << error.message();
  return child;
}

// The session subsystem as the service installs it: what it ends, it ends
// through the record of the OpenVPN processes it started.
class Win32EndOpenvpn : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionTasks session;
    session.end_openvpn = sessions::EndStartedOpenvpn;
    InstallSessionTasks(session);
  }
  void TearDown() override { InstallSessionTasks({}); }

  LocalExec executor_;
};

// Two openvpn.exe from the same file: one the service started (on the
// record, as a connect leaves it), one anybody's.
TEST_F(Win32EndOpenvpn, EndsTheOpenvpnTheServiceStartedAndNoOther) {
  struct Case {
    const char* name;
    // Runs the request; `ours` and `stranger` are the two ids.
    std::function<int(LocalExec&, int ours, int stranger)> request;
    bool ours_ends;
  };
  auto task = [](const char* operation) {
    return [operation](LocalExec& executor, int, int) {
      return executor.decode_and_execute({{"operation", operation}, {"args", json::array()}, {"request_no", 1}});
    };
  };
  // What a forced disconnect gives for the recorded id (checked where
  // the disconnect task is built).
  auto forced_disconnect = [](bool of_ours) {
    return [of_ours](LocalExec& executor, int ours, int stranger) {
      CommandDescriptor descriptor;
      descriptor.threaded = false;
      descriptor.end_openvpn = EndOpenvpn{of_ours ? ours : stranger, true};
      return executor.Popen(descriptor);
    };
  };
  const Case kCases[] = {
      {"delete", task("init_openvpn"), true},
      {"force killall", task("force_killall_openvpn"), true},
      {"forced disconnect", forced_disconnect(true), true},
      {"forced disconnect of an id the service did not start", forced_disconnect(false), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> ours = StartStandIn();
    std::unique_ptr<ChildProcess> stranger = StartStandIn();
    ASSERT_TRUE(ours && stranger);
    KillIfStuck ours_guard(static_cast<int>(ours->pid()));
    KillIfStuck stranger_guard(static_cast<int>(stranger->pid()));
    sessions::RunningSessions::Instance().Started(7, static_cast<int>(ours->pid()), ours->stopper());

    EXPECT_EQ(1, c.request(executor_, static_cast<int>(ours->pid()), static_cast<int>(stranger->pid())));
    if (!c.ours_ends) {
      EXPECT_FALSE(win32_test::HasEnded(static_cast<int>(ours->pid())));
      EXPECT_TRUE(ours->stopper()->Stop(true)) << "still running, so the stopper can end it";
    }
    EXPECT_EQ(1, ours->Wait()) << "TerminateProcess's exit code";
    EXPECT_FALSE(ours_guard.Stop()) << "ended by the guard, not by the request";
    sessions::RunningSessions::Instance().Ended(7);
    // Looked at only once ours has ended (and after the request): anything
    // aimed at the name or the image would have reached both by now.
    EXPECT_FALSE(win32_test::HasEnded(static_cast<int>(stranger->pid()))) << "an openvpn.exe the service did not start";
  }  // the stranger's owner ends it here
}

}  // namespace
}  // namespace tasks
