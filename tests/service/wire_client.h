#pragma once

// Raw-socket peers and a started kovra-rp for the wire tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>
#include <string_view>

#include <openssl/types.h>

#include "common/unique_fd.h"

namespace wire {

// A blocking TCP connection to 127.0.0.1:port; invalid when refused.
common::UniqueFd Connect(int port = 5006);
bool SendAll(int fd, std::string_view bytes);
// Everything the peer sends until it closes, or until `limit` has passed.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A TLS connection to the command port, presenting the client
// certificate in `client_pem` (key and chain in one file; none when empty)
// and verifying the service against the test service CA.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& client_pem);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // False when the handshake fails on our side.
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes);
  // Everything until the service closes (or 10 s pass).
  std::string ReadUntilClosed();

 private:
  common::UniqueFd socket_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Connects over TLS with the client credentials, sends `request`, and
// returns all that comes back.
std::string Exchange(std::string_view request);

// "POST / HTTP/1.1" with the body and its Content-Length.
std::string PostRequest(std::string_view body);

struct Answer {
  std::string status_line;  // without the line end; empty when nothing came
  std::string head;         // the header lines
  std::string body;
};
Answer ParseAnswer(const std::string& raw);

// The service under test is the kovra-rp of this build, or, when
// KOVRA_WINE_SERVICE names a kovra-rp.exe and KOVRA_WINE_PREFIX a prepared
// Wine prefix (tools/wine-test.sh sets both), the Windows service under
// Wine: the same tests, only the command that starts it swapped. Each test
// process then gives Wine a writable layer of its own over the prepared
// prefix, and its own Wine server inside the test's namespaces.
bool UnderWine();
// A file of this machine as the service names it: unchanged, or under
// Wine its Z: drive path.
std::string ServicePath(const std::filesystem::path& path);
// The session files the service holds now (their names).
std::vector<std::string> SessionFiles();

// kovra-rp started in `folder` with its output in folder/output.txt (under
// Wine a copy of kovra-rp.exe in `folder`: Windows works in the program's
// own folder). Ended
// (SIGKILL) and reaped on destruction if still running.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& folder);
  // Started as a service manager starts a socket-activated service: the
  // listening socket `listener` as descriptor 3, LISTEN_FDS=1, and
  // LISTEN_PID naming the service itself, or another process when
  // `for_us` is false. Not under Wine.
  ServiceProcess(const std::string& folder, int listener, bool for_us);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the service answers a GET; false if the process ended
  // first or it never answered.
  bool WaitUntilServing(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end; its exit status, or -1 when it did not
  // end within `limit` (or ended by a signal).
  int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  void Signal(int signal_number);
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The service log of a started kovra-rp (the Windows log under Wine).
std::string ServerLog();

}  // namespace wire
