#include "service/interrupt_route.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <atomic>

#include "common/socket.h"

namespace service {
namespace {

std::atomic<int> g_socket{-1};
std::atomic<char> g_reason{0};

// Runs on a thread that the system starts for the console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Ctrl-Break has a handler of its own, and the close and logoff events
  // keep the system's handling: passed on.
  if (event != CTRL_C_EVENT) return FALSE;
  const int socket = g_socket.load();
  if (socket < 0) return FALSE;
  const char reason = g_reason.load();
  common::SendSome(socket, &reason, 1);
  return TRUE;
}

}  // namespace

struct InterruptRoute::Saved {};

InterruptRoute::InterruptRoute(int wake_socket, char reason) : saved_(nullptr) {
  g_reason = reason;
  g_socket = wake_socket;
  // A process started in a new process group (as a service wrapper may
  // start us) has Ctrl-C turned off; the wrapper's stop is a Ctrl-C.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptRoute::~InterruptRoute() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_socket = -1;
}

void IgnoreBrokenPipes() {}

}  // namespace service
