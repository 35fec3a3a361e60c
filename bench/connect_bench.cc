// Time from a connect request's arrival (its body, as read from the
// channel) to OpenVPN's process start, for a typical profile with inline
// certificates: JSON decoding, the session files, the profile check, the
// command line and the start itself. A stand-in program takes OpenVPN's
// place (its own start-up is OpenVPN's business); the goal is under 5 ms.
//
// Runs in a mount namespace of its own with tmpfs over /var/lib and
// /var/log, so the session and log files it writes never touch this
// machine's. Root only.

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/keeping_reporter.h"
#include "common/platform.h"
#include "sessions/fips_env.h"
#include "sessions/openvpn_session.h"
#include "sessions/vpn_cfg_mgr.h"
#include "tasks/command_exec.h"
#include "tasks/waiter_threads.h"

namespace {

std::string Base64Block(const char* tag, int lines, const std::string& text = "") {
  std::string block = std::string("<") + tag + ">\n" + text + "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < lines; ++i) block += std::string(64, static_cast<char>('A' + i % 26)) + "\n";
  return block + "-----END CERTIFICATE-----\n</" + tag + ">\n";
}

// About 7 KiB, as a provider's profile: options, the CA, a client
// certificate with its text rendering, a key and a tls-auth key.
std::string TypicalProfile() {
  std::string profile =
      "client\ndev tun\nproto udp\nremote vpn.example.net 1194\nresolv-retry infinite\nnobind\n"
      "persist-key\npersist-tun\nauth SHA256\ncipher AES-256-GCM\nverb 3\nkey-direction 1\n";
  profile += Base64Block("ca", 25);
  profile += Base64Block("cert", 24,
                         "        X509v3 Extended Key Usage:\n            TLS Web Client Authentication\n"
                         "        X509v3 Key Usage:\n            Digital Signature\n");
  profile += Base64Block("key", 26);
  profile += Base64Block("tls-auth", 16);
  return profile;
}

void BM_ConnectToProcessStart(benchmark::State& state) {
  common::ScopedPlatformForTesting linux_family(common::PlatformFamily::kLinux);
  sessions::ScopedFipsBuildForTesting no_fips(false);
  sessions::OpenvpnState().OPENVPN = "/bin/true";
  const std::string body = nlohmann::json({{"request_no", 10001},
                                           {"args", {TypicalProfile(), "kovra-user\ncorrect horse\n", false}},
                                           {"operation", "connect_openvpn"}})
                               .dump();
  // The service's own exit watcher: it removes the session's files and
  // lets the next connect go on (nobody listens for its notification).
  tasks::LaunchCallback reap = [](std::unique_ptr<tasks::ChildProcess> child, const nlohmann::json& number,
                                  bool log, uint64_t session) {
    sessions::ProcessThreadCE(std::move(child), number, log, session);
  };
  sessions::InstallSessionTasks();
  tasks::LocalExec executor;
  for (auto _ : state) {
    const nlohmann::json request = nlohmann::json::parse(body);
    const int pid = executor.decode_and_execute(request, reap);
    if (pid <= 1) {
      state.SkipWithError("the connect did not start the stand-in");
      break;
    }
    state.PauseTiming();
    tasks::JoinWaiterThreads();
    state.ResumeTiming();
  }
  state.counters["profile_bytes"] = static_cast<double>(TypicalProfile().size());
}
BENCHMARK(BM_ConnectToProcessStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

bool PrivateVarFolders() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0 &&
         ::mount("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PrivateVarFolders()) {
    std::perror("connect_bench: a private /var/lib and /var/log need root");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double seconds = reporter.seconds["BM_ConnectToProcessStart"][""];
  const bool met = seconds > 0 && seconds < 0.005;
  std::printf("connect, request body to OpenVPN's process start: %.2f ms (goal < 5)%s\n", seconds * 1e3,
              met ? "" : "  MISSED");
  return met ? 0 : 1;
}
