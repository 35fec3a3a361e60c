// The child that the Windows process tests start. The first argument picks
// what it does; everything it prints is UTF-8, written unbuffered and
// untranslated straight to the standard handles.
//
//   child_tool args ...        each further argument as the C runtime parsed
//                              it, each followed by a NUL; then a line
//                              "--" and the same list as CommandLineToArgvW
//                              parses our command line
//   child_tool env NAME...     "NAME=value" or "NAME unset", one per line
//   child_tool env-names       the names in our environment block, in its
//                              order, one per line
//   child_tool flood BYTES     BYTES bytes to standard output and BYTES to
//                              standard error, in alternating pieces
//   child_tool exit CODE       exits with CODE
//   child_tool cat             copies standard input to standard output
//   child_tool echo TEXT       prints TEXT and a line end
//   child_tool startup         "flags=<dwFlags> show=<wShowWindow>" of the
//                              startup information we were given
//   child_tool hold            starts "child_tool wait" sharing our
//                              standard handles, prints its pid to standard
//                              error and exits, so that a grandchild keeps
//                              our pipes open
//   child_tool wait            waits until it is ended
//   child_tool move-to-program-folder
//                              runs host::MoveToProgramFolder() and prints
//                              the working directory it left us in

#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide_text.h"
#include "log/log.h"

namespace {

void WriteTo(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) return;
    text.remove_prefix(written);
  }
}

void Out(std::string_view text) { WriteTo(STD_OUTPUT_HANDLE, text); }

std::string Utf8(const wchar_t* text) { return common::Utf8FromWide(text); }

void PrintArguments(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    Out(Utf8(argv[i]));
    Out(std::string_view("\0", 1));
  }
  Out("\n--\n");
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 2; parsed != nullptr && i < count; ++i) {
    Out(Utf8(parsed[i]));
    Out(std::string_view("\0", 1));
  }
  ::LocalFree(parsed);
}

void PrintVariables(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    std::wstring value(32768, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(argv[i], value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      Out(Utf8(argv[i]) + " unset\n");
    } else {
      value.resize(length);
      Out(Utf8(argv[i]) + "=" + Utf8(value.c_str()) + "\n");
    }
  }
}

void PrintNames() {
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Skip the per-drive working folders ("=C:=C:\..."), which the system
    // adds on its own.
    if (text.starts_with(L"=")) continue;
    Out(Utf8(std::wstring(text.substr(0, text.find(L'='))).c_str()) + "\n");
  }
  ::FreeEnvironmentStringsW(block);
}

void Flood(size_t bytes) {
  const std::string out_piece(4096, 'o');
  const std::string err_piece(4096, 'e');
  for (size_t done = 0; done < bytes;) {
    const size_t n = std::min(out_piece.size(), bytes - done);
    WriteTo(STD_OUTPUT_HANDLE, std::string_view(out_piece).substr(0, n));
    WriteTo(STD_ERROR_HANDLE, std::string_view(err_piece).substr(0, n));
    done += n;
  }
}

void Cat() {
  char buffer[4096];
  DWORD count = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &count, nullptr) && count > 0) {
    Out(std::string_view(buffer, count));
  }
}

int Hold() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" wait";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  // Every inheritable handle goes along, our standard pipes among them.
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    return 2;
  }
  WriteTo(STD_ERROR_HANDLE, std::to_string(started.dwProcessId));
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    PrintArguments(argc, argv);
  } else if (mode == L"env") {
    PrintVariables(argc, argv);
  } else if (mode == L"env-names") {
    PrintNames();
  } else if (mode == L"flood" && argc > 2) {
    Flood(std::wcstoul(argv[2], nullptr, 10));
  } else if (mode == L"exit" && argc > 2) {
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  } else if (mode == L"cat") {
    Cat();
  } else if (mode == L"echo" && argc > 2) {
    Out(Utf8(argv[2]) + "\n");
  } else if (mode == L"startup") {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    ::GetStartupInfoW(&startup);
    Out("flags=" + std::to_string(startup.dwFlags) + " show=" + std::to_string(startup.wShowWindow) + "\n");
  } else if (mode == L"hold") {
    return Hold();
  } else if (mode == L"move-to-program-folder") {
    host::MoveToProgramFolder();
    std::wstring folder(32768, L'\0');
    folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    Out(Utf8(folder.c_str()) + "\n");
  } else if (mode == L"wait") {
    for (;;) ::Sleep(1000);
  } else {
    return 100;
  }
  return 0;
}
