// How long after OpenVPN says something on its management interface the
// session's state shows it (the watch's read, the parse, the board), and
// what a status request costs the service (the report and its JSON). A
// waiting kovra-ctl asks twice a second; the service's part must be
// nothing beside that: the goals are under 5 ms and under 1 ms.
//
// A stand-in plays OpenVPN's side of the interface on a Unix socket in a
// temporary folder.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/keeping_reporter.h"
#include "common/unique_fd.h"
#include "sessions/openvpn_management.h"
#include "sessions/session_status.h"

namespace {

constexpr uint64_t kSession = 1;

// OpenVPN's end of the interface: one client, lines written on demand.
class StandInOpenvpn {
 public:
  StandInOpenvpn() {
    char folder[] = "/tmp/kovra-status-bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    folder_ = folder;
    path_ = folder_ + "/management";
    listener_ = common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      std::abort();
    }
  }
  ~StandInOpenvpn() {
    client_ = common::UniqueFd();
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  void Accept() {
    client_ = common::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The histories that the watch asks for, empty.
    Say(">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
        "SUCCESS: real-time state notification set to ON\r\nEND\r\n"
        "SUCCESS: real-time log notification set to ON\r\nEND\r\n");
  }
  void Say(const std::string& text) {
    if (::send(client_.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
  }

 private:
  std::string folder_, path_;
  common::UniqueFd listener_, client_;
};

void BM_StateChangeToStatus(benchmark::State& state) {
  StandInOpenvpn openvpn;
  sessions::SessionStatusBoard& board = sessions::SessionStatusBoard::Instance();
  board.Begin(kSession, 4242, "uid 1000 (alice)");
  sessions::ManagementWatch watch(openvpn.path(), nullptr,
                                  [](std::string_view line) { sessions::SessionStatusBoard::Instance().Line(kSession, line); });
  openvpn.Accept();
  bool connected = false;
  for (auto _ : state) {
    connected = !connected;
    const char* phase = connected ? "connected" : "reconnecting";
    openvpn.Say(connected ? ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,\r\n"
                          : ">STATE:1700000000,RECONNECTING,ping-restart,,,,,\r\n");
    while (board.Snapshot().phase != phase) {
    }
  }
  watch.Stop();
}
BENCHMARK(BM_StateChangeToStatus)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

void BM_StatusReport(benchmark::State& state) {
  sessions::SessionStatusBoard& board = sessions::SessionStatusBoard::Instance();
  board.Begin(kSession, 4242, "uid 1000 (alice)");
  // A session with a full history of events behind it.
  for (int i = 0; i < 40; ++i) {
    board.Line(kSession, ">LOG:1700000000,N,read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)");
    board.Line(kSession, ">STATE:1700000000,RECONNECTING,tls-error,,,,,");
  }
  board.Line(kSession, ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,fd00::2");
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<tasks::CommandDescriptor> answer = sessions::func_session_status(nlohmann::json::array());
    bytes = answer->answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusReport)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double change = reporter.seconds["BM_StateChangeToStatus"][""];
  const double report = reporter.seconds["BM_StatusReport"][""];
  const bool change_met = change > 0 && change < 0.005;
  const bool report_met = report > 0 && report < 0.001;
  std::printf("session state, OpenVPN's line to the service's state: %.3f ms (goal < 5)%s\n", change * 1e3,
              change_met ? "" : "  MISSED");
  std::printf("session status, the report of a session with a full history: %.3f ms, %.0f bytes (goal < 1 ms)%s\n",
              report * 1e3, reporter.counters["BM_StatusReport"]["report_bytes"][""], report_met ? "" : "  MISSED");
  return change_met && report_met ? 0 : 1;
}
