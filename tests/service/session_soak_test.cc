// Sessions in a row against the real service, OpenVPN and the test server:
// connect, a ping through the tunnel, an end, again and again, with the
// ends drawn at random from every way a session ends (a disconnect, the
// killalls, kill -9 of OpenVPN, a connect that replaces it). Whatever one
// session leaks, a thousand leak a thousand times: the service's
// descriptors, threads, memory and children, files in the secure folder,
// tunnel devices and DNS records are read at the start and every so many
// sessions, and must end where they started.
//
// KOVRA_SESSIONS sets how many (50 by default, as CI runs it);
// tools/session-soak.sh runs the long form and prints the figures.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/footprint.h"
#include "tests/service/openvpn_e2e_fixture.h"
#include "tests/service/wire_client.h"

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::Eventually;
using e2e::Quote;
using footprint::Footprint;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::WriteFile;

// resolvconf that keeps its records as files, one per interface, as the
// real one does under /run/resolvconf: what is left there is DNS left.
constexpr char kRecords[] = "/tmp/kovra-stand-ins/records";

enum class End { kDisconnect, kKillall, kForceKillall, kKill9, kReplace };
constexpr const char* kEndNames[] = {"disconnect", "killall", "force-killall", "kill -9", "replacing connect"};

int SessionsWanted() {
  const char* wanted = std::getenv("KOVRA_SESSIONS");
  const int sessions = wanted != nullptr ? std::atoi(wanted) : 0;
  return sessions > 0 ? sessions : 50;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[at];
}

class SessionSoak : public e2e::OpenvpnSessionTest {
 protected:
  void SetUp() override {
    e2e::OpenvpnSessionTest::SetUp();
    fs::create_directories(kRecords);
    WriteFile("/usr/local/sbin/resolvectl", "#!/bin/sh\nexit 1\n");
    WriteFile("/usr/local/sbin/resolvconf", std::string("#!/bin/sh\nrecords=") + kRecords +
                                                "\ncase $1 in\n  -a) cat >\"$records/$2\" ;;\n"
                                                "  -d) rm -f \"$records/$2\" ;;\nesac\n");
    ::chmod("/usr/local/sbin/resolvectl", 0755);
    ::chmod("/usr/local/sbin/resolvconf", 0755);
  }

  // One row of figures.
  struct Reading {
    Footprint service;
    size_t zombies = 0, session_files = 0, tun_devices = 0, dns_records = 0;
  };
  Reading Read() const {
    Reading reading;
    reading.service = footprint::Measure(service_->pid());
    for (const std::string& child : reading.service.children) reading.zombies += child.find(" Z ") != std::string::npos;
    reading.session_files = footprint::CountEntries("/var/lib/kovra");
    const std::string tun = RunShell("ip -o link show type tun").output;
    reading.tun_devices = static_cast<size_t>(std::count(tun.begin(), tun.end(), '\n'));
    reading.dns_records = footprint::CountEntries(kRecords);
    return reading;
  }
  // Read once nothing runs: no child of the service, and the threads of the
  // last session gone.
  Reading ReadAtRest(const Footprint& rest) const {
    footprint::WaitForFootprint(service_->pid(), [&rest](const Footprint& now) {
      return now.children.empty() && now.threads <= rest.threads && now.fds <= rest.fds;
    });
    Reading reading;
    Eventually([&] {
      reading = Read();
      return reading.session_files == 0 && reading.tun_devices == 0 && reading.dns_records == 0;
    }, std::chrono::seconds(10));
    return reading;
  }

  static void Print(const char* when, const Reading& r, const std::vector<double>& connect_ms) {
    std::printf("%-14s fds %3zu  threads %2zu  rss %6ld KiB  zombies %zu  files %zu  tun %zu  dns %zu  connect "
                "median %5.0f ms  p99 %5.0f ms\n",
                when, r.service.fds, r.service.threads, r.service.rss_kib, r.zombies, r.session_files, r.tun_devices,
                r.dns_records, Percentile(connect_ms, 0.5), Percentile(connect_ms, 0.99));
    std::fflush(stdout);
  }

  // Connects and waits for the first ping through the tunnel: the time that
  // took, in ms; negative when it never came.
  double ConnectAndPing(int& pid) {
    const auto start = Clock::now();
    const test_support::CommandResult started =
        Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
    if (started.status != 0) {
      ADD_FAILURE() << started.output << wire::ServerLog();
      return -1;
    }
    pid = std::stoi(started.output);
    if (!Eventually(TunnelCarriesPing, std::chrono::seconds(30))) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  void EndSession(End end, int pid) {
    switch (end) {
      case End::kDisconnect: EXPECT_EQ(0, Ctl("disconnect").status); break;
      case End::kKillall: EXPECT_EQ(0, Ctl("killall").status); break;
      case End::kForceKillall: EXPECT_EQ(0, Ctl("force-killall").status); break;
      case End::kKill9: ::kill(pid, SIGKILL); break;
      case End::kReplace: return;  // the next connect ends it
    }
    EXPECT_TRUE(Eventually([pid] { return ::kill(pid, 0) != 0; })) << "OpenVPN " << pid << " after " << kEndNames[static_cast<int>(end)];
  }
};

TEST_F(SessionSoak, SessionsInARowLeaveNothingBehind) {
  const int sessions = SessionsWanted();
  const int report_every = sessions >= 500 ? 100 : 10;
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> pick(0, 4);

  // A few sessions first, so that what the first ones make once (the
  // allocator's arenas, lazily made tables) is part of the baseline.
  int pid = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(ConnectAndPing(pid), 0) << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EndSession(End::kDisconnect, pid);
  }
  const Footprint rest = footprint::SteadyFootprint(service_->pid());
  const Reading start = ReadAtRest(rest);
  std::printf("%d sessions, figures at rest every %d\n", sessions, report_every);
  Print("start", start, {});

  std::vector<double> all, window;
  std::vector<double> first_window;
  int counts[5] = {};
  int failures = 0;
  for (int n = 1; n <= sessions && failures < 3; ++n) {
    const double took = ConnectAndPing(pid);
    if (took < 0) {
      ++failures;
      ADD_FAILURE() << "session " << n << " did not carry a ping\n" << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
      continue;
    }
    all.push_back(took);
    window.push_back(took);
    // The last session ends by a disconnect, so the figures at rest follow.
    const End end = n == sessions || n % report_every == 0 ? End::kDisconnect : static_cast<End>(pick(random));
    ++counts[static_cast<int>(end)];
    EndSession(end, pid);
    if (n % report_every == 0 || n == sessions) {
      const std::string when = "after " + std::to_string(n);
      Print(when.c_str(), ReadAtRest(rest), window);
      if (first_window.empty()) first_window = window;
      window.clear();
    }
  }
  std::printf("ends:");
  for (int i = 0; i < 5; ++i) std::printf(" %s %d%s", kEndNames[i], counts[i], i < 4 ? "," : "\n");
  std::printf("connect over all %zu: median %.0f ms, p99 %.0f ms\n", all.size(), Percentile(all, 0.5),
              Percentile(all, 0.99));
  std::fflush(stdout);

  const Reading end = ReadAtRest(rest);
  EXPECT_EQ(start.service.fds, end.service.fds) << "descriptors";
  EXPECT_EQ(start.service.threads, end.service.threads) << "threads";
  EXPECT_LE(end.service.rss_kib, start.service.rss_kib + 1024)
      << "resident memory grew by " << end.service.rss_kib - start.service.rss_kib << " KiB";
  EXPECT_EQ(0u, end.zombies);
  EXPECT_EQ(0u, end.session_files);
  EXPECT_EQ(0u, end.tun_devices);
  EXPECT_EQ(0u, end.dns_records);
  // Flat: the last stretch's p99 within twice the first's, with 500 ms for
  // a busy moment of a small machine.
  if (!first_window.empty() && all.size() > first_window.size()) {
    const std::vector<double> last(all.end() - static_cast<long>(std::min(all.size(), first_window.size())), all.end());
    EXPECT_LE(Percentile(last, 0.99), 2 * Percentile(first_window, 0.99) + 500);
  }
}

}  // namespace
