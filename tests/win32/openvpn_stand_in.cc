// Stands in for openvpn.exe in the Windows tests: built under that name so
// that the process list shows it as the service would see OpenVPN.
//
//   openvpn --show-adapters   prints an adapter listing as OpenVPN does
//   openvpn --wait            prints "ready", then waits until it is ended
//   openvpn --handle-break    the same, but a Ctrl-Break (through
//                             SetCtrlBreakHandler) makes it print
//                             "break handled" and exit with 0

#include <windows.h>

#include <cstring>
#include <string_view>

#include "common/windows_calls.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "--wait";
  if (mode == "--show-adapters") {
    Write("Available TAP-WIN32 adapters [name, GUID]:\r\n"
          "'Local Area Connection 2' {4F5D9B0E-2C1A-4C5E-9E43-0F3A1B2C3D4E}\r\n"
          "'Brenvik VPN' {A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF}\r\n");
    return 0;
  }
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
