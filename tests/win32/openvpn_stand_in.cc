// Stands in for openvpn.exe in the Windows tests: built under that name so
// that the process list shows it as the service would see OpenVPN.
//
//   openvpn --show-adapters   prints an adapter listing as OpenVPN does
//   openvpn --wait            prints "ready", then waits until it is ended
//   openvpn --handle-break    the same, but a Ctrl-Break (through
//                             SetCtrlBreakHandler) makes it print
//                             "break handled" and exit with 0
//   openvpn --config FILE ... what the service starts for a connect (any
//                             arguments after --config FILE): see
//                             RunSession below
//
// Session records, beside this program, named after its process id (the
// number that the service answers for the connect):
//   openvpn-PID.config    a byte copy of the --config file
//   openvpn-PID.auth      a byte copy of the --auth-user-pass file, if named
//   openvpn-PID.args      the whole command line, one argument a line (LF),
//                         the program first; written last, and appears
//                         whole (renamed into place), so a reader that sees
//                         it sees the two copies complete
// A byte copy shows what the service handed over, line ends included. A
// file that cannot be read leaves no copy.

#include <windows.h>
#include <shellapi.h>

#include <charconv>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide_text.h"
#include "common/windows_calls.h"

namespace {

// A profile line that makes the session end by itself, with the status
// that follows it; without it the session waits until it is ended.
constexpr std::string_view kExitMarker = "# stand-in exits with ";

void Write(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

HANDLE g_break_event = nullptr;

// Tells the test that we are ready: it waits on the named event it put in
// KOVRA_READY_EVENT. Without the variable, "ready" on standard output is
// the only sign.
void SignalReady() {
  Write("ready\n");
  wchar_t name[256];
  const DWORD length = ::GetEnvironmentVariableW(L"KOVRA_READY_EVENT", name, 256);
  if (length == 0 || length >= 256) return;
  HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  if (ready == nullptr) return;
  ::SetEvent(ready);
  ::CloseHandle(ready);
}

// Our arguments as the system passed them, in UTF-8: the C runtime's argv
// is in the ANSI code page and could not show every path faithfully.
std::vector<std::wstring> Arguments() {
  std::vector<std::wstring> arguments;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.emplace_back(words[i]);
  ::LocalFree(words);
  return arguments;
}

std::optional<std::string> ReadWhole(const std::wstring& path) {
  // Shared for writing and deleting too: the service owns the file and may
  // empty or remove it while we read.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &count, nullptr) && count > 0) bytes.append(buffer, count);
  ::CloseHandle(file);
  return bytes;
}

bool WriteWhole(const std::wstring& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  ::CloseHandle(file);
  return ok;
}

// The value after `option` in `arguments`; empty when absent.
std::wstring OptionValue(const std::vector<std::wstring>& arguments, std::wstring_view option) {
  for (size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) return arguments[i + 1];
  }
  return {};
}

// "C:\x\bin\win\openvpn-4242": where this process's records go.
std::wstring RecordStem() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  path.erase(path.find_last_of(L'\\') + 1);
  return path + L"openvpn-" + std::to_wstring(::GetCurrentProcessId());
}

void CopyNamedFile(const std::wstring& from, const std::wstring& to) {
  if (from.empty()) return;
  if (std::optional<std::string> bytes = ReadWhole(from)) WriteWhole(to, *bytes);
}

// The status the profile asks us to exit with, if it asks.
std::optional<int> ExitStatusAskedFor(std::string_view profile) {
  const size_t at = profile.find(kExitMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = profile.data() + at + kExitMarker.size();
  int status = 0;
  if (std::from_chars(first, profile.data() + profile.size(), status).ec != std::errc()) return std::nullopt;
  return status;
}

// Records what the service handed over (see the top of this file), prints
// the line that OpenVPN logs once its tunnel is up, then waits until it is
// ended, or exits by itself when the profile asks for it.
int RunSession() {
  const std::vector<std::wstring> arguments = Arguments();
  const std::wstring stem = RecordStem();
  const std::wstring profile_path = OptionValue(arguments, L"--config");
  CopyNamedFile(profile_path, stem + L".config");
  CopyNamedFile(OptionValue(arguments, L"--auth-user-pass"), stem + L".auth");
  std::string listing;
  for (const std::wstring& argument : arguments) listing += common::Utf8FromWide(argument) + "\n";
  if (WriteWhole(stem + L".args.part", listing)) {
    ::MoveFileExW((stem + L".args.part").c_str(), (stem + L".args").c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  Write("Initialization Sequence Completed\n");
  const std::optional<std::string> profile = ReadWhole(profile_path);
  if (const std::optional<int> status = profile ? ExitStatusAskedFor(*profile) : std::nullopt) return *status;
  for (;;) ::Sleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "--wait";
  if (mode == "--show-adapters") {
    Write("Available TAP-WIN32 adapters [name, GUID]:\r\n"
          "'Local Area Connection 2' {4F5D9B0E-2C1A-4C5E-9E43-0F3A1B2C3D4E}\r\n"
          "'Brenvik VPN' {A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF}\r\n");
    return 0;
  }
  if (mode == "--config") return RunSession();
  if (mode == "--handle-break") {
    g_break_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    common::GetWindowsCalls().SetCtrlBreakHandler([] { ::SetEvent(g_break_event); });
    SignalReady();
    ::WaitForSingleObject(g_break_event, INFINITE);
    Write("break handled\n");
    return 0;
  }
  SignalReady();
  for (;;) ::Sleep(1000);
}
