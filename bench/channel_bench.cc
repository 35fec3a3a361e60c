// Figures of the command channel, printed one per line with their goals:
//   - sequential requests, each on a new mutual-TLS connection (as the
//     desktop program sends them): GET banner and POST "delete" of
//     "bgserver.crt", against kovra-rp and against `openssl s_server -www`
//     with the same credentials and client-certificate verification, from
//     the same client in the same run: requests per second, the ratio,
//     p50/p99 latency and the server's CPU time per request;
//   - the same with resumed TLS sessions (session tickets);
//   - resident memory idle and after 10,000 requests;
//   - time from process start to the first answered request.
//
// Runs in network and mount namespaces of its own (tmpfs over /var/lib,
// /var/log; a stand-in sysctl), so nothing touches this machine. Root only.
//   channel_bench [REQUESTS]   (default 2000 per figure)

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/cert.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kWork[] = "/var/lib/kovra-bench";
extern "C" char** environ;

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool PrivateNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Where the root mount is shared, the tmpfs mounts below would spread to the machine's own
  // namespace and hide its /var/lib and /var/log. Making the whole tree private first prevents
  // that, so this order must stay.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* folder : {"/var/lib", "/var/log"}) {
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return BringLoopbackUp();
}

void WriteText(const std::string& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The temporary stream closes at the end of this statement. The text is therefore on file before
  // the mode changes, and a script written here is no longer open for writing when it is run.
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// A started program, killed and reaped at the end.
class Program {
 public:
  // The arguments are taken by value because argv points into their own buffers, which must
  // outlive the spawn call. If the spawn fails, pid_ stays -1 and Stop does nothing.
  Program(std::vector<std::string> args, const std::string& folder, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added: standard output must already be the file when
    // standard error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { Stop(SIGKILL); }
  // Waits without a limit until the process has gone, so its port is free for the next server on
  // return. Resetting pid_ makes a second Stop, such as the destructor's, harmless: a reaped pid
  // may already belong to another process.
  void Stop(int signal_number) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal_number);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

  // User plus system CPU time in seconds.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. Reading starts two characters after the last ')', so the first word read is
    // field 3, and utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // The fields count clock ticks: at 100 ticks a second, 150 + 50 gives 2.0 s. One tick is then
    // 10 ms, which spread over 2000 requests is a step of 0.005 ms per request. Time of child
    // processes is in other fields and not included.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Resident memory in KiB.
  long RssKib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The prefix is six characters long; stol skips the blanks after it and stops before the
      // unit.
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// The desktop program's side: a new TCP connection and mutual-TLS
// handshake per request, optionally resuming the last session.
class Client {
 public:
  Client(const std::string& client_pem, const std::string& service_ca) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(context_, service_ca.c_str(), nullptr);
    // The handshake fails unless the server's certificate chains to service_ca. The client's own
    // chain and private key both come from the one PEM file named by client_pem.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_chain_file(context_, client_pem.c_str());
    SSL_CTX_use_PrivateKey_file(context_, client_pem.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT);
  }
  ~Client() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    SSL_CTX_free(context_);
  }

  // The whole answer, or nullopt on failure.
  std::optional<std::string> Exchange(const std::string& request, bool resume) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(5006);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is the usual case while WaitServing polls a server that has not opened
    // its port yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    // Sessions are kept after each successful handshake, whether or not resume is set. The resumed
    // run can therefore start from the session that the POST run before it left.
    if (resume && session_ != nullptr) SSL_set_session(ssl, session_);
    std::optional<std::string> answer;
    if (SSL_connect(ssl) == 1) {
      size_t written = 0;
      if (SSL_write_ex(ssl, request.data(), request.size(), &written) == 1) {
        // Reads until the server closes the connection or an error ends the loop, so the exchange
        // depends on the server closing after its answer. Whatever arrived is returned; Run judges
        // the content.
        std::string received;
        char buffer[4096];
        size_t n = 0;
        while (SSL_read_ex(ssl, buffer, sizeof(buffer), &n) == 1) received.append(buffer, n);
        answer = received;
      }
      if (SSL_session_reused(ssl)) ++resumed_;
      // TLS 1.3 tickets arrive with the answer: keep the newest session.
      if (SSL_SESSION* latest = SSL_get1_session(ssl)) {
        // SSL_get1_session hands over a reference of its own, so the one held before must be
        // released here and the last one in the destructor.
        if (session_ != nullptr) SSL_SESSION_free(session_);
        session_ = latest;
      }
    }
    // OpenSSL treats a session as bad when its connection is freed without a shutdown, and
    // session_ is that same object: without this call it could not be resumed.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    // Failed handshakes and reads leave entries in this thread's OpenSSL error queue, which would
    // otherwise carry over into the next exchange.
    ERR_clear_error();
    return answer;
  }
  int resumed() const { return resumed_; }

 private:
  SSL_CTX* context_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  int resumed_ = 0;
};

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0, cpu_ms = 0;
  int failures = 0;
};

// Sends the requests one after another, so the rate is roughly the inverse of the mean latency. A
// latency covers the TCP connect, handshake, answer and close. Failed requests stay in the times
// and are counted as well.
Figures Run(Client& client, const Program& server, const std::string& request, int count, bool resume,
            const std::string& expect) {
  std::vector<double> latencies;
  Figures figures;
  const double cpu_before = server.CpuSeconds();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const Clock::time_point sent = Clock::now();
    std::optional<std::string> answer = client.Exchange(request, resume);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (!answer || answer->find(expect) == std::string::npos) ++figures.failures;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu_ms = (server.CpuSeconds() - cpu_before) * 1000 / count;
  std::sort(latencies.begin(), latencies.end());
  figures.per_second = count / seconds;
  figures.p50_ms = latencies[latencies.size() / 2];
  // With 2000 latencies this takes index 1980 and the median index 1000. With 100 it takes index
  // 99, the slowest request.
  figures.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return figures;
}

// Each attempt is a complete TLS exchange, so success means an answer and not just an open port.
// The limit is checked between attempts and does not cut one short.
bool WaitServing(Client& client, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (client.Exchange("GET / HTTP/1.0\r\n\r\n", false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Print(const std::string& name, const Figures& f) {
  std::printf("%-34s %8.0f req/s  p50 %6.2f ms  p99 %6.2f ms  server CPU %5.2f ms/req%s\n", name.c_str(),
              f.per_second, f.p50_ms, f.p99_ms, f.cpu_ms, f.failures ? "  (FAILURES)" : "");
}

// Content-Length counts the body's bytes; without it HTTP would take the request as having no
// body.
std::string Post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:5006\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Line buffering shows each figure as soon as it is printed, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!PrivateNamespaces()) {
    std::perror("channel_bench: private namespaces need root");
    return 1;
  }
  fs::create_directories(std::string(kWork) + "/bin");
  fs::create_directories(std::string(kWork) + "/run");
  fs::create_directories(std::string(kWork) + "/reference");
  WriteText(std::string(kWork) + "/bin/sysctl", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  // The child of "killall_openvpn" (a shell running pkill from PATH)
  // takes a second: its answer must not wait for it.
  WriteText(std::string(kWork) + "/bin/pkill", "#!/bin/sh\nsleep 1\n", fs::perms::owner_all);
  const std::string path = std::string(kWork) + "/bin:" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  const std::string settings = std::string(kWork) + "/settings";
  ::setenv("KOVRA_SETTINGS_DIR", settings.c_str(), 1);
  ::setenv("HOME", kWork, 1);
  ::setenv("TMPDIR", kWork, 1);
  if (std::system((std::string(KOVRA_RP_PATH) + " credentials generate --dir " + settings + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "channel_bench: cannot generate credentials\n");
    return 1;
  }
  const std::string client_pem = service::create_client_auth_files(false);
  const std::string service_ca = std::string(kWork) + "/service-ca.pem";
  WriteText(service_ca, service::BACK_CA_CONTENT());
  // The reference server's files: the service's own three credential files.
  fs::current_path(std::string(kWork) + "/reference");
  // The call takes no folder, hence the change of directory around it. The reference server later
  // opens bgserver.crt, bgserver.key and claca.crt by relative name from there.
  service::create_back_server_cert_files();
  fs::current_path(kWork);

  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  const std::string post = Post(R"({"request_no": 10001, "args": ["bgserver.crt"], "operation": "delete"})");
  std::printf("channel_bench: %d sequential requests per figure, a new TLS connection each\n", count);

  // Start-up: process start to the first answered request, best of five.
  double start_ms = 1e9;
  for (int i = 0; i < 5; ++i) {
    // Built before the clock starts, so loading the certificates is not part of the start-up time.
    Client client(client_pem, service_ca);
    const Clock::time_point started = Clock::now();
    Program service({KOVRA_RP_PATH}, std::string(kWork) + "/run", std::string(kWork) + "/service.out");
    if (!WaitServing(client, std::chrono::seconds(10))) {
      std::fprintf(stderr, "channel_bench: kovra-rp did not serve\n");
      return 1;
    }
    start_ms = std::min(start_ms, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    // Waits for the exit, so that the next round finds port 5006 free.
    service.Stop(SIGINT);
  }

  Client client(client_pem, service_ca);
  Program service({KOVRA_RP_PATH}, std::string(kWork) + "/run", std::string(kWork) + "/service.out");
  WaitServing(client, std::chrono::seconds(10));
  // Lets the process settle after its first exchange. The same pause comes before the second
  // memory reading, so that the two compare.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle_kib = service.RssKib();
  const Figures ours_get = Run(client, service, get, count, false, "BrenvikRPExecServer");
  const Figures ours_post = Run(client, service, post, count, false, "200 OK");
  const Figures ours_resumed = Run(client, service, get, count, true, "BrenvikRPExecServer");
  // The counter runs for the client's whole life, so it is read before the next run adds to it.
  const int resumed = client.resumed();
  // Up to 10,000 requests in all, then the memory again.
  const int rest = std::max(0, 10000 - 3 * count);
  // With the default of 2000, three runs have made 6000 requests and this adds 4000. Only its
  // effect on the server's memory is used.
  Run(client, service, get, rest, true, "BrenvikRPExecServer");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after_kib = service.RssKib();
  // After the memory figure: a burst of children running at once leaves
  // glibc's per-thread arenas and stacks of their waiter threads behind,
  // kept for reuse (about 0.4 MiB per hundred at once).
  const Figures ours_slow_child = Run(client, service, Post(R"({"request_no": 10002, "args": [], "operation": "killall_openvpn"})"),
                                      std::min(count, 100), false, "200 OK");
  service.Stop(SIGINT);

  Client reference_client(client_pem, service_ca);
  // The capital -Verify makes a client certificate mandatory, so both servers do the same mutual
  // handshake.
  Program reference({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:5006", "-cert", "bgserver.crt",
                       "-key", "bgserver.key", "-CAfile", "claca.crt", "-Verify", "1"},
                      std::string(kWork) + "/reference", std::string(kWork) + "/reference.out");
  WaitServing(reference_client, std::chrono::seconds(10));
  // The search is case-sensitive, and s_server writes its status line with a lower-case "ok".
  const Figures reference_get = Run(reference_client, reference, get, count, false, "200 ok");

  Print("kovra-rp GET banner", ours_get);
  Print("kovra-rp POST delete bgserver.crt", ours_post);
  Print("openssl s_server -www GET", reference_get);
  Print("kovra-rp GET, resumed sessions", ours_resumed);
  Print("kovra-rp POST, child runs 1 s", ours_slow_child);
  const double ratio = ours_get.per_second / reference_get.per_second;
  const double cpu_ratio = ours_get.cpu_ms / reference_get.cpu_ms;
  const double resumed_ratio = ours_resumed.per_second / ours_get.per_second;
  const double idle_mib = idle_kib / 1024.0;
  const double growth_mib = (after_kib - idle_kib) / 1024.0;
  int missed = 0;
  // Counts a miss and returns the suffix for the line being printed, so it must be called once per
  // goal; the total decides the exit status.
  auto goal = [&missed](bool met) {
    missed += met ? 0 : 1;
    return met ? "" : "  MISSED";
  };
  std::printf("ratio kovra-rp/s_server req/s: %.2f (goal >= 0.9)%s\n", ratio, goal(ratio >= 0.9));
  std::printf("server CPU per request kovra-rp/s_server: %.2f (goal <= 1.1)%s\n", cpu_ratio, goal(cpu_ratio <= 1.1));
  std::printf("POST whose child runs 1 s, p99: %.2f ms (goal: answered when the child starts, far below 1000)%s\n",
              ours_slow_child.p99_ms, goal(ours_slow_child.p99_ms < 100));
  std::printf("resumed/full req/s: %.2f (goal >= 3; %d of %d resumed)%s\n", resumed_ratio, resumed, count,
              goal(resumed_ratio >= 3));
  std::printf("resident memory idle: %.2f MiB (goal < 8)%s\n", idle_mib, goal(idle_mib < 8));
  std::printf("resident memory growth after 10000 requests: %.2f MiB (goal < 1)%s\n", growth_mib, goal(growth_mib < 1));
  std::printf("start to first answered request: %.1f ms (goal < 100)%s\n", start_ms, goal(start_ms < 100));
  const int failures = ours_get.failures + ours_post.failures + ours_slow_child.failures + ours_resumed.failures +
                       reference_get.failures;
  if (failures > 0) std::printf("channel_bench: %d requests failed\n", failures);
  return failures == 0 && missed == 0 ? 0 : 1;
}
