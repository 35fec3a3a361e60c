// common::WindowsCalls against the real system: registry, processes,
// console events, links, version and program folder.

#include "common/windows_calls.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wide_text.h"
#include "log/log.h"
#include "tasks/process.h"
#include "tests/win32/test_support.h"

namespace common {
namespace {

using ::testing::Contains;
using win32_test::HelperPath;
using win32_test::KillIfStuck;
using win32_test::ReadStored;
using win32_test::StoredText;

// Pairs a Win32 code with the system category, so that comparing it with a returned error checks
// the category as well as the number.
std::error_code SystemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

WindowsCalls& Calls() { return GetWindowsCalls(); }

// --- Registry ----------------------------------------------------------------

constexpr char kServiceKey[] = R"(SYSTEM\CurrentControlSet\Services\KOVRA_RP)";
using win32_test::kServiceKeyW;

// The tests below write to kServiceKey without creating it, and the write calls do not create keys
// either, so the fixture has to supply the key.
class Win32Registry : public win32_test::FreshServiceKey {};

TEST_F(Win32Registry, WritesExpandStringReadBackAsStored) {
  // Quotes, a blank and a %variable% in one value: each must come back exactly as given, with
  // %ProgramFiles% still unexpanded.
  const std::string path = R"("%ProgramFiles%\Brenvik VPN\kovra-rp.exe" --service)";
  ASSERT_FALSE(Calls().RegistryWriteExpandString(kServiceKey, "ImagePath", path));

  // Read with the test helper rather than RegistryReadString, so that a mistake made alike in
  // writing and reading cannot hide itself.
  std::optional<win32_test::StoredValue> stored = ReadStored(kServiceKeyW, L"ImagePath");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), stored->type);
  // The path is plain ASCII, so its UTF-8 byte count equals its count of wide characters. The size
  // check below relies on that: 51 characters and the NUL make 52 * 2 = 104 bytes.
  EXPECT_EQ(*WideFromUtf8(path), StoredText(*stored));
  // Stored with its terminating NUL, as the documentation asks.
  EXPECT_EQ((path.size() + 1) * sizeof(wchar_t), stored->bytes.size());

  std::error_code error;
  EXPECT_EQ(path, Calls().RegistryReadString(kServiceKey, "ImagePath", error)) << error.message();
  EXPECT_FALSE(error);
}

TEST_F(Win32Registry, ReadsPlainStringsAndNonAsciiText) {
  // In UTF-8 the ö takes two bytes and the € three, yet each is one wchar_t. The stored size is
  // therefore counted from the wide text, not from its UTF-8 form.
  const std::wstring text = L"C:\\Prögram Files\\Brenvik\\€ x";
  win32_test::WriteStored(kServiceKeyW, L"Plain", REG_SZ, text.c_str(),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  std::error_code error;
  EXPECT_EQ(Utf8FromWide(text), Calls().RegistryReadString(kServiceKey, "Plain", error)) << error.message();

  // Here the value's name has to be converted as well as its data; a name converted differently in
  // the write and the read would not be found.
  ASSERT_FALSE(Calls().RegistryWriteExpandString(kServiceKey, "Üñíçødé", "välue"));
  EXPECT_EQ("välue", Calls().RegistryReadString(kServiceKey, "Üñíçødé", error)) << error.message();
}

TEST_F(Win32Registry, ReadsStringsStoredWithoutTerminatingNul) {
  const std::wstring text = L"no terminator";
  // The size leaves out the terminator: 13 characters, 26 bytes. A reader that always dropped the
  // last character would return "no terminato".
  win32_test::WriteStored(kServiceKeyW, L"Bare", REG_SZ, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)));
  std::error_code error;
  EXPECT_EQ("no terminator", Calls().RegistryReadString(kServiceKey, "Bare", error)) << error.message();

  // Zero bytes of data is the extreme case: there is no terminator to strip, and the result must
  // be an empty string rather than nullopt.
  win32_test::WriteStored(kServiceKeyW, L"Empty", REG_SZ, L"", 0);
  EXPECT_EQ("", Calls().RegistryReadString(kServiceKey, "Empty", error)) << error.message();
}

TEST_F(Win32Registry, ReadsLongValues) {
  // With its terminator this is 20001 * 2 = 40002 bytes stored, so a read into a small fixed
  // buffer would fail or cut the text short.
  const std::string text(20000, 'x');
  ASSERT_FALSE(Calls().RegistryWriteExpandString(kServiceKey, "Long", text));
  std::error_code error;
  EXPECT_EQ(text, Calls().RegistryReadString(kServiceKey, "Long", error)) << error.message();
}

TEST_F(Win32Registry, WritesDword) {
  // The number needs more than 16 bits, so a value narrowed on the way to the registry would show
  // up in the comparison below.
  ASSERT_FALSE(Calls().RegistryWriteDword(kServiceKey, "Start", 16000000));
  std::optional<win32_test::StoredValue> stored = ReadStored(kServiceKeyW, L"Start");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), stored->type);
  // Fatal on purpose: the memcpy below reads sizeof(DWORD) bytes and must not run past a shorter
  // buffer.
  ASSERT_EQ(sizeof(DWORD), stored->bytes.size());
  DWORD value = 0;
  std::memcpy(&value, stored->bytes.data(), sizeof(value));
  EXPECT_EQ(16000000u, value);

  // Not a string: refused, not misread.
  std::error_code error;
  EXPECT_EQ(std::nullopt, Calls().RegistryReadString(kServiceKey, "Start", error));
  EXPECT_EQ(SystemError(ERROR_UNSUPPORTED_TYPE), error) << error.message();
}

TEST_F(Win32Registry, MissingKeyIsReportedAndNeverCreated) {
  // The parent key exists and only the last part is missing, which is the case where a call that
  // creates keys on demand would quietly succeed.
  const std::string missing = std::string(kServiceKey) + "\\Missing";
  std::error_code error;
  EXPECT_EQ(std::nullopt, Calls().RegistryReadString(missing, "ImagePath", error));
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), error) << error.message();
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), Calls().RegistryWriteExpandString(missing, "ImagePath", "x"));
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), Calls().RegistryWriteDword(missing, "Start", 2));
  HKEY key = nullptr;
  // Asked of the system directly, after both writes, to show that neither of them left the key
  // behind.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kServiceKeyW) + L"\\Missing").c_str(),
                                                  0, KEY_READ, &key));

  // A missing value in an existing key gives the same code as a missing key, so a caller cannot
  // tell the two apart by the error.
  EXPECT_EQ(std::nullopt, Calls().RegistryReadString(kServiceKey, "NoSuchValue", error));
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), error) << error.message();
}

TEST_F(Win32Registry, RefusesTextThatCannotBeStoredFaithfully) {
  // The byte 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte, so the text
  // has no wide form.
  EXPECT_EQ(SystemError(ERROR_NO_UNICODE_TRANSLATION),
            Calls().RegistryWriteExpandString(kServiceKey, "ImagePath", "\xc3("));
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end at "a". Stored as a NUL-terminated string, the value could be read back as just "a".
  EXPECT_EQ(SystemError(ERROR_NO_UNICODE_TRANSLATION),
            Calls().RegistryWriteExpandString(kServiceKey, "ImagePath", std::string("a\0b", 3)));
  // Refusal has to come before anything is stored. This also needs a key that holds no ImagePath
  // when the test starts.
  EXPECT_FALSE(ReadStored(kServiceKeyW, L"ImagePath").has_value());
}

// --- Version -----------------------------------------------------------------

TEST(Win32Version, VersionTextIsMajorMinorBuild) {
  const std::string text = Calls().VersionText();
  // regex_match must cover the whole text: "10.0.19045" passes, while "10.0" or a text with a
  // fourth number does not.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+\.\d+\.\d+)"))) << text;
  // tools/wine-test.sh configures the system version for each run and
  // names it here ("6.1", "10.0").
  const std::optional<std::string> expected = win32_test::Variable(L"KOVRA_EXPECTED_WINDOWS_VERSION");
  // The format check above has already counted by now; skipping gives up only the comparison with
  // a known version.
  if (!expected) GTEST_SKIP() << "KOVRA_EXPECTED_WINDOWS_VERSION is not set; the format alone was checked";
  // The added dot ends the minor number, so that an expected "6.1" accepts "6.1.7601" but not
  // "6.10.1".
  EXPECT_TRUE(text.starts_with(*expected + ".")) << text << " is not version " << *expected;
}

// --- Program folder ----------------------------------------------------------

TEST(Win32ProgramFolder, IsTheFolderOfThisProgram) {
  const std::string folder = Calls().ProgramFolder();
  ASSERT_FALSE(folder.empty());
  // Windows paths do not depend on case, and the two sides may spell the same folder differently.
  EXPECT_TRUE(win32_test::SameIgnoringCase(Utf8FromWide(win32_test::OwnFolder()), folder)) << folder;
  // An independent check that the folder is the right one: this test program must really be in it.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*WideFromUtf8(folder)) / L"kovra_win32_tests.exe"));
}

TEST(Win32ProgramFolder, MoveToProgramFolderChangesTheWorkingDirectory) {
  win32_test::KeepWorkingDirectory keep;
  win32_test::TempDir elsewhere;
  // Starting from another folder keeps the test from passing merely because the run began in the
  // program folder.
  std::filesystem::current_path(elsewhere.path());
  host::MoveToProgramFolder();
  EXPECT_TRUE(win32_test::SameIgnoringCase(Utf8FromWide(win32_test::OwnFolder()),
                                           Utf8FromWide(std::filesystem::current_path().wstring())))
      << Utf8FromWide(std::filesystem::current_path().wstring());
}

TEST(Win32ProgramFolder, MoveToProgramFolderHandlesBlanksAndNonAsciiNames) {
  // A copy of the helper in such a folder moves there itself and prints
  // where it ended up.
  win32_test::TempDir folder(L"Brenvik prögram €");
  // The program folder follows from where the running executable lies, so the helper has to be
  // copied to be tested in a folder with such a name.
  const std::filesystem::path copy = folder.path() / L"child_tool.exe";
  ASSERT_TRUE(::CopyFileW(WideFromUtf8(HelperPath("child_tool.exe"))->c_str(), copy.c_str(), FALSE));
  tasks::SpawnRequest request;
  request.command = std::vector<std::string>{Utf8FromWide(copy.wstring()), "move-to-program-folder"};
  request.shell = false;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = win32_test::SpawnStarted(request, error);
  ASSERT_NE(nullptr, child) << error.message();
  // Communicate waits for the child, so a helper that hangs would otherwise hold up the whole run.
  KillIfStuck guard(static_cast<int>(child->pid()));
  const tasks::ChildOutput output = child->Communicate();
  EXPECT_EQ(0, output.exit_code) << output.err;
  // The helper prints the folder and one newline. The comparison with UTF-8 text also shows that
  // the blanks, ö and € survived both the start and the move.
  EXPECT_TRUE(win32_test::SameIgnoringCase(folder.Utf8() + "\n", output.out)) << output.out;
}

// --- Files and links ---------------------------------------------------------

TEST(Win32Files, FileAttributesOfFoldersFilesAndNothing) {
  win32_test::TempDir folder;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its attributes are read.
  std::ofstream(folder.path() / L"file.txt") << "x";
  std::optional<uint32_t> attributes = Calls().FileAttributes(folder.Utf8());
  ASSERT_TRUE(attributes.has_value());
  EXPECT_NE(0u, *attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(0u, *attributes & kFileAttributeReparsePoint);
  attributes = Calls().FileAttributes(folder.Utf8() + "\\file.txt");
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(0u, *attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(std::nullopt, Calls().FileAttributes(folder.Utf8() + "\\missing"));
  // The byte 0xFF never occurs in UTF-8, so this path cannot be converted; the caller gets
  // nullopt, just as for a missing file.
  EXPECT_EQ(std::nullopt, Calls().FileAttributes("\xff"));
}

TEST(Win32Files, DirectoryLinkIsAReparsePointAndRemovesAlone) {
  win32_test::TempDir folder(L"kovra links ü");
  const std::string target = folder.Utf8() + "\\target";
  const std::string link = folder.Utf8() + "\\link";
  std::filesystem::create_directory(*WideFromUtf8(target));
  std::ofstream(std::filesystem::path(*WideFromUtf8(target)) / L"kept.txt") << "kept";

  std::error_code error = Calls().CreateDirectoryLink(target, link);
  // A matter of the account's rights rather than of the call, hence a skip. Any other error fails
  // the test at the assertion below.
  if (error == SystemError(ERROR_PRIVILEGE_NOT_HELD)) {
    GTEST_SKIP() << "creating symbolic links needs the privilege that an elevated account (or developer mode) has";
  }
  ASSERT_FALSE(error) << error.message();
  std::optional<uint32_t> attributes = Calls().FileAttributes(link);
  // Success without a link is excused under Wine alone; on Windows the assertion below reports it.
  if (!attributes && !win32_test::WineVersion().empty()) {
    GTEST_SKIP() << "Wine " << win32_test::WineVersion()
                 << ": CreateSymbolicLinkW is a stub that reports success and creates nothing";
  }
  ASSERT_TRUE(attributes.has_value());
  EXPECT_NE(0u, *attributes & kFileAttributeReparsePoint);
  // A directory link carries both flags, so a check for the directory flag alone would take it for
  // an ordinary folder.
  EXPECT_NE(0u, *attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(host::is_win_link(link));
  EXPECT_FALSE(host::is_win_link(target));
  // Reaches the target's file through the link, which shows that the link leads to the right place
  // and not only that it exists.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*WideFromUtf8(link)) / L"kept.txt"));

  // Only the link may go. If removal followed it into the target, kept.txt would be lost, which
  // the last check would show.
  ASSERT_FALSE(Calls().RemoveDirectoryLink(link));
  EXPECT_EQ(std::nullopt, Calls().FileAttributes(link));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*WideFromUtf8(target)) / L"kept.txt"));
}

TEST(Win32Files, RemovingAMissingLinkIsAnError) {
  win32_test::TempDir folder;
  // The parent folder exists and only the last name is missing, hence "file not found" rather than
  // "path not found".
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), Calls().RemoveDirectoryLink(folder.Utf8() + "\\missing"));
}

// --- Processes ---------------------------------------------------------------

std::unique_ptr<tasks::ChildProcess> StartStandIn(std::vector<std::string> arguments, uint32_t flags = 0) {
  tasks::SpawnRequest request;
  // The program goes first in the command: {"--wait"} becomes the helper's path followed by
  // "--wait".
  arguments.insert(arguments.begin(), HelperPath("openvpn.exe"));
  request.command = arguments;
  request.shell = false;
  request.creation_flags = flags;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = win32_test::SpawnStarted(request, error);
  // The fatal ASSERT macros need a void function, so this one only records the failure; callers
  // check for nullptr before they use the child.
  EXPECT_NE(nullptr, child) << error.message();
  return child;
}

TEST(Win32Processes, ListFindsTheRunningOpenvpnWithItsPath) {
  std::unique_ptr<tasks::ChildProcess> child = StartStandIn({"--wait"});
  ASSERT_NE(nullptr, child);
  const int pid = static_cast<int>(child->pid());

  std::error_code error;
  const std::vector<WindowsCalls::ProcessEntry> processes = Calls().ListProcesses(error);
  ASSERT_FALSE(error) << error.message();
  // Matches id and name together, so another openvpn.exe running on the machine cannot satisfy the
  // check. The name comes without a folder.
  EXPECT_THAT(processes, Contains(WindowsCalls::ProcessEntry{pid, "openvpn.exe"}));
  EXPECT_THAT(processes,
              Contains(WindowsCalls::ProcessEntry{static_cast<int>(::GetCurrentProcessId()), "kovra_win32_tests.exe"}));

  // The process list gives bare names only; the full path has to be asked for by id, while the
  // child is still running.
  const std::optional<std::string> path = Calls().ProcessImagePath(pid, error);
  ASSERT_TRUE(path.has_value()) << error.message();
  EXPECT_TRUE(win32_test::SameIgnoringCase(HelperPath("openvpn.exe"), *path)) << *path;
}

TEST(Win32Processes, ImagePathOfNoProcessIsAnError) {
  std::error_code error;
  EXPECT_EQ(std::nullopt, Calls().ProcessImagePath(-4, error));
  EXPECT_EQ(SystemError(ERROR_INVALID_PARAMETER), error);
  // Ids are multiples of four; this one is never handed out.
  EXPECT_EQ(std::nullopt, Calls().ProcessImagePath(0x7ffffffd, error));
  // Only the presence of an error is required here, not a particular code as for the negative id
  // above.
  EXPECT_TRUE(error);
}

TEST(Win32Processes, StandInListsAdapters) {
  std::unique_ptr<tasks::ChildProcess> child = StartStandIn({"--show-adapters"});
  ASSERT_NE(nullptr, child);
  // This checks the helper itself, not WindowsCalls. Only the heading is compared, so adapter
  // lines may follow it.
  EXPECT_THAT(child->Communicate().out, ::testing::StartsWith("Available TAP-WIN32 adapters [name, GUID]:"));
}

// --- Console Ctrl-Break ------------------------------------------------------

TEST(Win32CtrlBreak, RefusesGroupZero) {
  // Group 0 is every process on our console, ourselves included.
  EXPECT_EQ(SystemError(ERROR_INVALID_PARAMETER), Calls().SendCtrlBreak(0));
  // Cast to the unsigned type the system takes, -1 would become the group id 4294967295, so
  // negative ids are refused as well.
  EXPECT_EQ(SystemError(ERROR_INVALID_PARAMETER), Calls().SendCtrlBreak(-1));
}

// The stand-in with SetCtrlBreakHandler installed, once it has said
// (through a named event) that it is ready. On Ctrl-Break it prints "break
// handled" and exits with 0 rather than being ended.
std::unique_ptr<tasks::ChildProcess> StartBreakHandlingStandIn(uint32_t flags) {
  // This process's id is part of the name, so two test runs at the same time do not share an
  // event.
  const std::wstring ready_name = L"Local\\kovra-test-ready-" + std::to_wstring(::GetCurrentProcessId());
  // Made before the child starts, so that the name already exists when the child looks for it.
  // Manual reset and initially unset: once signalled it stays so, even if the child is ready
  // before the wait begins.
  common::UniqueHandle ready(::CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
  EXPECT_TRUE(ready.valid());
  ::SetEnvironmentVariableW(L"KOVRA_READY_EVENT", ready_name.c_str());
  // The child takes its environment at start, so the variable is set just before this call and can
  // be removed right after it; children started later do not see it.
  std::unique_ptr<tasks::ChildProcess> child = StartStandIn({"--handle-break"}, flags);
  ::SetEnvironmentVariableW(L"KOVRA_READY_EVENT", nullptr);
  if (child == nullptr) return nullptr;
  // Covers only the wait for readiness and ends with this function, so callers set up a guard of
  // their own for the rest.
  KillIfStuck guard(static_cast<int>(child->pid()));
  // Waiting here matters: a Ctrl-Break sent before the handler is installed would end the child
  // instead of being handled.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(ready.get(), 60000));
  EXPECT_FALSE(guard.Stop());
  return child;
}

TEST(Win32CtrlBreak, SendCtrlBreakReachesTheChildsGroupAndItGoesOn) {
  // A group of its own, as OpenVPN is started, so that the event reaches
  // the child alone.
  std::unique_ptr<tasks::ChildProcess> child = StartBreakHandlingStandIn(CREATE_NEW_PROCESS_GROUP);
  ASSERT_NE(nullptr, child);
  KillIfStuck guard(static_cast<int>(child->pid()));
  // A process started with CREATE_NEW_PROCESS_GROUP is the root of its group, so its process id is
  // also the group id.
  const std::error_code error = Calls().SendCtrlBreak(static_cast<int>(child->pid()));
  if (error && !win32_test::WineVersion().empty()) {
    // Ended by the destructor instead.
    GTEST_SKIP() << "Wine " << win32_test::WineVersion() << " cannot send console Ctrl-Break events "
                 << "(GenerateConsoleCtrlEvent fails: " << error.message() << "): a program started without a "
                 << "terminal has no console there, and with one Wine still refuses CTRL_BREAK_EVENT (it passes "
                 << "on CTRL_C_EVENT only). SendCtrlBreak reported the failure as an error, which is checked";
  }
  ASSERT_FALSE(error) << error.message();
  const tasks::ChildOutput output = child->Communicate();
  EXPECT_FALSE(guard.Stop());
  // The second line is printed only on Ctrl-Break, so the pair shows that the child was ready
  // first and then ran its handler.
  EXPECT_EQ("ready\nbreak handled\n", output.out);
  // A process ended by the default handling of Ctrl-Break would leave a nonzero status, so 0 means
  // the child finished by itself.
  EXPECT_EQ(0, output.exit_code);
}

// The system delivers a console event by starting a thread at kernel32's
// CtrlRoutine with the event as its argument; that thread calls the
// handlers, and ends the process when none handles the event. Started in
// the child from here, it delivers Ctrl-Break without a shared console.
// The child has no group of its own here: Wine's CtrlRoutine drops every
// event in such a process, Ctrl-Break included (Windows drops Ctrl-C only).
TEST(Win32CtrlBreak, ChildsHandlerRunsAndItEndsCleanly) {
  if (win32_test::SystemCtrlRoutine() == nullptr) GTEST_SKIP() << "kernel32 exports no CtrlRoutine here";
  std::unique_ptr<tasks::ChildProcess> child = StartBreakHandlingStandIn(0);
  ASSERT_NE(nullptr, child);
  KillIfStuck guard(static_cast<int>(child->pid()));
  // Needs the child to have its handler in place already, which StartBreakHandlingStandIn has
  // waited for; with no handler the routine would end the child.
  common::UniqueHandle thread = win32_test::StartConsoleEventIn(static_cast<int>(child->pid()), CTRL_BREAK_EVENT);
  ASSERT_TRUE(thread.valid()) << ::GetLastError();
  const tasks::ChildOutput output = child->Communicate();
  EXPECT_FALSE(guard.Stop());
  EXPECT_EQ("ready\nbreak handled\n", output.out);
  EXPECT_EQ(0, output.exit_code);
}

// The same delivery in this process.
TEST(Win32CtrlBreak, HandlerRunsOnTheSystemsThreadAndTheProcessGoesOn) {
  LPTHREAD_START_ROUTINE routine = win32_test::SystemCtrlRoutine();
  if (routine == nullptr) GTEST_SKIP() << "kernel32 exports no CtrlRoutine here";
  common::UniqueHandle ran(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD handler_thread = 0;
  // The handler gets the raw handle by value, while ran keeps ownership and closes it when the
  // test ends.
  HANDLE ran_handle = ran.get();
  // Replaced once first: only the handler set last may run.
  Calls().SetCtrlBreakHandler([] { ADD_FAILURE() << "the replaced handler ran"; });
  // Writes the thread id before setting the event, and refers to a local variable, so it must not
  // stay installed after this test.
  Calls().SetCtrlBreakHandler([ran_handle, &handler_thread] {
    handler_thread = ::GetCurrentThreadId();
    ::SetEvent(ran_handle);
  });
  DWORD delivering_thread = 0;
  // The event number itself travels in the pointer argument; it is a value, not an address.
  common::UniqueHandle thread(::CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_BREAK_EVENT), 0,
                                             &delivering_thread));
  ASSERT_TRUE(thread.valid());
  // Waits for the delivering thread to end, so handler_thread can be read below without a race and
  // the event can be polled with a timeout of 0.
  ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(thread.get(), 60000));
  // Still here: the event was handled rather than left to end the process.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(ran.get(), 0));
  // Equal ids show that the handler was called directly on the delivering thread rather than
  // handed to another one.
  EXPECT_EQ(delivering_thread, handler_thread);
  // Replaces the lambda before handler_thread and the event go out of scope, so that a later
  // Ctrl-Break does not write to them.
  Calls().SetCtrlBreakHandler({});
}

}  // namespace
}  // namespace common
