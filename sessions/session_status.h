#pragma once

// What the person at the keyboard may know of the session that runs (or
// ran last), without reading a root-only log: the phase OpenVPN is in, the
// server in use, the tunnel's addresses, the failed attempts and their
// causes in words, and how the session ended. The service follows OpenVPN
// through its management interface (openvpn_management.h) and answers the
// "session_status" operation from here.
//
// Nothing here is a directive's argument or a block's content: the state
// holds OpenVPN's own words about what it did, escaped and bounded.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/command_descriptor.h"

namespace sessions {

// How long a text of OpenVPN's may be in the state.
inline constexpr std::size_t kStatusTextBytes = 300;

// One change of the session, numbered, so that a caller who asks twice a
// second sees every one in order, however fast they came.
struct SessionEvent {
  uint64_t number = 0;
  std::string phase;    // a phase entered, or empty for a failed attempt
  std::string detail;   // the phase's detail, or the failure's cause
  std::string remote;   // the server then in use, when known
  int attempt = 0;      // for a failed attempt: its number
};
// How many of the latest events the state keeps.
inline constexpr std::size_t kKeptEvents = 32;

struct SessionStatus {
  uint64_t session = 0;  // 0: no session since the service started
  int pid = 0;
  std::string owner;     // "uid 1000 (alice)"; empty when not known
  // "starting", "resolving", "connecting", "tls_handshake",
  // "authenticating", "getting_configuration", "assigning_address",
  // "adding_routes", "connected", "reconnecting", "ending", "ended"; or
  // "running" for an OpenVPN that is not followed.
  std::string phase = "starting";
  std::string phase_detail;  // what OpenVPN said with it (a restart's cause)
  std::string remote;        // "192.0.2.1:1194/udp", once known
  std::string protocol;      // "udp" or "tcp", once known
  std::string tunnel_ipv4;
  std::string tunnel_ipv6;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  int failed_attempts = 0;
  std::string last_failure;  // the last failed attempt's cause, in words
  // What became of the DNS settings that the server pushed (DnsState), or
  // empty before the tunnel is up.
  std::string dns;
  bool dns_failed = false;  // not applied, or not taken back: names resolve outside the tunnel
  bool attempt_failed = false;  // the current attempt has been counted
  uint64_t events_seen = 0;      // the number of the latest event
  // The history that "state on all" and "log on all" print, held until
  // both have ended ("END"), then applied in the order it happened.
  std::vector<std::string> history;
  int history_ends = 0;
  std::vector<SessionEvent> events;  // the latest kKeptEvents, oldest first
  // Once ended.
  std::string end;         // the end's token (session_end.h)
  std::string end_text;    // in words
  std::string end_asked_by;  // who asked for it: "uid 1003 (carol)"; empty for the service
  std::string last_error;  // OpenVPN's last error line, escaped and bounded
};

// The cause in words of a failed attempt that one line of OpenVPN's log
// shows ("connection refused", "server certificate not trusted"...), or
// nullopt for a line that shows none.
std::optional<std::string_view> AttemptFailureOf(std::string_view message);

// What the platform script's lines in OpenVPN's log (`log`, the latest
// last) say of the DNS settings: "10.8.0.1, search vpn.test via
// systemd-resolved", "via resolvconf", "none pushed", "not applied: ...",
// "taken back", "not taken back: ...". `failed` is set for the two that
// leave names resolved outside the tunnel. Empty when the script said
// nothing of DNS.
std::string DnsStateOf(std::string_view log, bool& failed);

// Applies one line of the management interface (">STATE:", ">LOG:",
// ">BYTECOUNT:", ">FATAL:", and the history lines that "state on all" and
// "log on all" print) to `status`. Other lines change nothing.
void ApplyManagementLine(SessionStatus& status, std::string_view line);

// The state as the "session_status" operation answers it.
nlohmann::json StatusJson(const SessionStatus& status);

// The state of the latest session, shared by the threads that follow it.
class SessionStatusBoard {
 public:
  static SessionStatusBoard& Instance();

  // A new session: what came before is forgotten. Without a management
  // interface to follow (Windows, for now) its phase is "running" until
  // it ends.
  void Begin(uint64_t session, int pid, std::string owner, bool followed = true);
  // A line of the management interface of `session`'s OpenVPN.
  void Line(uint64_t session, std::string_view line);
  // What became of `session`'s DNS settings (DnsStateOf).
  void Dns(uint64_t session, std::string state, bool failed);
  // `session` has ended.
  void End(uint64_t session, std::string_view end, std::string_view end_text, std::string asked_by,
           std::string last_error);

  // {"session": null} when no session has run since the service started.
  nlohmann::json Report() const;
  SessionStatus Snapshot() const;

 private:
  mutable std::mutex mutex_;
  SessionStatus status_;  // guarded by mutex_
};

// The "session_status" task: no arguments; the state as its answer, for
// root and the members of the group alike.
std::optional<tasks::CommandDescriptor> func_session_status(const nlohmann::json& args);

}  // namespace sessions
