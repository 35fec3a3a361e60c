/*
 * Follows one OpenVPN session by reading the lines of its management interface and reports the
 * result as JSON. Each line goes through ApplyManagementLine, which first gathers the replies to
 * the two history commands, replays them in time order, and sends states and log messages to
 * ApplyState and ApplyLogMessage. Both of these record what happened as numbered events. The board
 * keeps a single status under its mutex: Begin starts it afresh, and later updates that name
 * another session are dropped. DNS results are read separately, from the platform script's lines
 * in OpenVPN's log.
 */
#include "sessions/session_status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "common/ascii_text.h"
#include "tasks/caller.h"

namespace sessions {
namespace {

struct PhaseName {
  std::string_view state;  // OpenVPN's name of the state
  std::string_view phase;  // ours
};

// States that share a phase, such as CONNECTING and TCP_CONNECT, make no new event when one
// follows the other. The array size must match the list: a spare entry would have an empty name,
// and PhaseOf would then accept an empty state.
constexpr std::array<PhaseName, 13> kPhases = {{
    {"INITIAL", "starting"},
    {"RESOLVE", "resolving"},
    {"CONNECTING", "connecting"},
    {"TCP_CONNECT", "connecting"},
    {"WAIT", "tls_handshake"},
    {"AUTH", "authenticating"},
    {"AUTH_PENDING", "authenticating"},
    {"GET_CONFIG", "getting_configuration"},
    {"ASSIGN_IP", "assigning_address"},
    {"ADD_ROUTES", "adding_routes"},
    {"CONNECTED", "connected"},
    {"RECONNECTING", "reconnecting"},
    {"EXITING", "ending"},
}};

// Doubles as the test of whether a history or live line is a state at all, so a state missing from
// the table is not taken for one.
std::optional<std::string_view> PhaseOf(std::string_view state) {
  for (const PhaseName& name : kPhases) {
    if (name.state == state) return name.phase;
  }
  return std::nullopt;
}

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// OpenVPN's words, fit for the state: escaped and bounded.
std::string Shown(std::string_view text) {
  // The cut comes before the escaping, so the bound counts OpenVPN's own bytes. It may split a
  // UTF-8 character, which the dump in func_session_status replaces.
  std::string shown = common::EscapeControlCharacters(text.substr(0, kStatusTextBytes));
  if (text.size() > kStatusTextBytes) shown += "...";
  return shown;
}

// Empty fields are kept, because ApplyState finds its values by position: "a,,b" gives three
// fields, and an empty text gives one. The views point into `text`, which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The flags of a log line: some of I, F, N, W, D, or none (OpenVPN's
// lines of its higher verbosity levels).
bool LogFlags(std::string_view text) {
  for (char c : text) {
    if (std::string_view("IFNWD").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "[AF_INET]192.0.2.1:1194" and "[AF_INET6]2001:db8::1:1194": the address
// after the family, up to a blank.
std::string AddressAfterFamily(std::string_view message, std::size_t from) {
  // The bracket is left open in the search so that "[AF_INET6]" matches too; the address starts
  // after the next "]".
  const std::size_t family = message.find("[AF_INET", from);
  if (family == std::string_view::npos) return {};
  const std::size_t start = message.find(']', family);
  if (start == std::string_view::npos) return {};
  std::string_view address = message.substr(start + 1);
  address = address.substr(0, address.find_first_of(" \t"));
  return Shown(address);
}

SessionEvent Event(std::string phase, std::string detail, int attempt = 0) {
  SessionEvent event;
  event.phase = std::move(phase);
  event.detail = std::move(detail);
  event.attempt = attempt;
  return event;
}

// Numbers keep rising when the oldest event is dropped, so a reader can tell which ones it has
// missed. The event takes the server known at this moment, so callers update status.remote first.
void AddEvent(SessionStatus& status, SessionEvent event) {
  event.number = ++status.events_seen;
  event.remote = status.remote;
  if (status.events.size() == kKeptEvents) status.events.erase(status.events.begin());
  status.events.push_back(std::move(event));
}

// One attempt may log several failures. Only the first raises the count and makes an event, while
// last_failure follows the latest: "Connection refused" and then "TLS handshake failed" count as
// one attempt, with "TLS failed" as the last failure. ApplyState clears attempt_failed when the
// next attempt starts or the connection is up.
void CountFailure(SessionStatus& status, std::string_view cause) {
  status.last_failure = std::string(cause);
  if (status.attempt_failed) return;
  status.attempt_failed = true;
  ++status.failed_attempts;
  AddEvent(status, Event("", status.last_failure, status.failed_attempts));
}

// A message of OpenVPN's log (without its time and flags).
void ApplyLogMessage(SessionStatus& status, std::string_view message) {
  // The server in use: "UDPv4 link remote: [AF_INET]192.0.2.1:1194",
  // "TCPv4_CLIENT link remote: ...", "Attempting to establish TCP
  // connection with [AF_INET]...".
  if (const std::size_t link = message.find("link remote: "); link != std::string_view::npos) {
    status.protocol = message.starts_with("TCP") ? "tcp" : "udp";
    if (std::string address = AddressAfterFamily(message, link); !address.empty()) {
      status.remote = address + "/" + status.protocol;
    }
  } else if (const std::size_t tcp = message.find("Attempting to establish TCP connection with ");
             tcp != std::string_view::npos) {
    status.protocol = "tcp";
    if (std::string address = AddressAfterFamily(message, tcp); !address.empty()) status.remote = address + "/tcp";
  }
  // Comes after the address is updated, so that the failure's event names the server this message
  // speaks of.
  if (const std::optional<std::string_view> cause = AttemptFailureOf(message)) CountFailure(status, *cause);
}

// Needs at least two fields; ApplyManagementLine calls it only for lines with two commas, which
// give three or more.
void ApplyState(SessionStatus& status, const std::vector<std::string_view>& fields) {
  // time, state, detail, tunnel IPv4, remote address, remote port, local
  // address, local port[, tunnel IPv6]
  const std::optional<std::string_view> phase = PhaseOf(fields[1]);
  if (!phase) return;
  const std::string_view detail = fields.size() > 2 ? fields[2] : std::string_view();
  if (*phase == "reconnecting") {
    // The attempt is over; a restart that no log line explained still
    // counts, with OpenVPN's own word for it.
    if (!status.attempt_failed) {
      CountFailure(status, detail == "ping-restart" ? std::string_view("the server stopped answering")
                           : detail == "tls-error"  ? std::string_view("TLS failed")
                           : detail == "auth-failure" ? std::string_view("authentication failed")
                                                      : std::string_view("the connection was lost"));
    }
    status.attempt_failed = false;  // the next attempt starts
  }
  // Compared before the phase is overwritten. A repeated phase still refreshes the detail and the
  // addresses but adds no event.
  const bool changed = status.phase != *phase;
  status.phase = std::string(*phase);
  // A connection that was set up whole says "SUCCESS": nothing to tell.
  status.phase_detail = *phase == "connected" && detail == "SUCCESS" ? std::string() : Shown(detail);
  // An empty field leaves the earlier address in place, since many states carry none.
  if (fields.size() > 3 && !fields[3].empty()) status.tunnel_ipv4 = Shown(fields[3]);
  if (fields.size() > 8 && !fields[8].empty()) status.tunnel_ipv6 = Shown(fields[8]);
  if (*phase == "connected") {
    if (fields.size() > 5 && !fields[4].empty()) {
      status.remote = Shown(fields[4]) + ":" + Shown(fields[5]) + (status.protocol.empty() ? "" : "/" + status.protocol);
    }
    status.attempt_failed = false;
  }
  // Added last, so that the event of a new connection carries the address set just above.
  if (changed) AddEvent(status, Event(status.phase, status.phase_detail));
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  // from_chars stops at the first character that does not fit, so the end is checked too: "12x" is
  // refused, though `value` is then already 12. A number too large for the type is refused as
  // well.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "state on all" and "log on all".
constexpr int kHistories = 2;

}  // namespace

void ApplyManagementLine(SessionStatus& status, std::string_view line);

namespace {
// OpenVPN keeps a few hundred lines of each.
constexpr std::size_t kMaxHistoryLines = 2000;

// The second of a history line ("1700000000,...").
uint64_t SecondOf(std::string_view line) {
  // Stays 0 when the line begins with no number. Such a line sorts to the front, and
  // ApplyManagementLine then drops it.
  uint64_t second = 0;
  std::from_chars(line.data(), line.data() + line.size(), second);
  return second;
}

// The two histories come one after the other (the states, then the log
// lines): merged by their second, a log line before a state of the same
// second (a failure is logged before the restart it causes).
void ApplyHistory(SessionStatus& status) {
  std::vector<std::string> lines = std::move(status.history);
  status.history.clear();
  auto is_state = [](std::string_view line) {
    const std::size_t first = line.find(',');
    if (first == std::string_view::npos) return false;
    const std::size_t second = line.find(',', first + 1);
    return PhaseOf(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                             : second - first - 1))
        .has_value();
  };
  // The order within a second decides the count. If RECONNECTING came before the log line of the
  // same second that explains it, ApplyState would count a lost connection and clear
  // attempt_failed, and the log line would then count the same failure again. Lines that tie
  // otherwise keep their order of arrival.
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    const uint64_t sa = SecondOf(a), sb = SecondOf(b);
    if (sa != sb) return sa < sb;
    return !is_state(a) && is_state(b);
  });
  // history_ends has reached kHistories by now, so the replayed lines are applied like live ones
  // and are not collected again.
  for (const std::string& line : lines) ApplyManagementLine(status, line);
}

}  // namespace

std::optional<std::string_view> AttemptFailureOf(std::string_view message) {
  // OpenVPN 2.5 and 2.6 wording; the first that fits names the cause.
  if (Has(message, "AUTH_FAILED")) return "authentication failed";
  if (Has(message, "VERIFY ERROR") || Has(message, "certificate verify failed")) {
    return "server certificate not trusted";
  }
  if (Has(message, "Connection refused")) return "connection refused";
  if (Has(message, "Cannot resolve host address") || Has(message, "RESOLVE: Cannot resolve")) {
    return "the server's name cannot be resolved";
  }
  if (Has(message, "Network is unreachable") || Has(message, "No route to host")) return "no route to the server";
  if (Has(message, "TLS key negotiation failed to occur") || Has(message, "Connection timed out")) {
    return "no answer";
  }
  if (Has(message, "Connection reset")) return "the connection was reset";
  if (Has(message, "Inactivity timeout")) return "the server stopped answering";
  // The general TLS texts are tested last: a line with both "certificate verify failed" and
  // "TLS_ERROR" has already been given the certificate as its cause.
  if (Has(message, "TLS Error: TLS handshake failed") || Has(message, "TLS_ERROR") ||
      Has(message, "fatal SSL alert") || Has(message, "TLS Error: TLS object")) {
    return "TLS failed";
  }
  return std::nullopt;
}

// Reads the log from start to end, so the last telling line decides both the state and `failed`.
// The result is empty when the script wrote no such line.
std::string DnsStateOf(std::string_view log, bool& failed) {
  std::string state, servers, domains, tool;
  failed = false;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The platform script's own lines ("linux.sh: ..."), as it writes them
    // to OpenVPN's standard output, which is OpenVPN's log.
    if (!line.starts_with("linux.sh: ") && !line.starts_with("bsd.sh: ")) continue;
    // Drops the script's name, so that the comparisons below see only its message.
    line.remove_prefix(line.find(' ') + 1);
    auto words_after = [&line](std::size_t skip) {
      // "resolvectl dns tun0 10.8.0.1 fd00::1": the values after the device.
      std::string_view rest = line;
      // Skipping three words drops the command, its verb and the device. What is left is escaped,
      // bounded and joined with commas.
      for (std::size_t i = 0; i < skip && !rest.empty(); ++i) {
        const std::size_t blank = rest.find(' ');
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
      }
      std::string listed;
      for (char c : Shown(rest)) listed += c == ' ' ? std::string(", ") : std::string(1, c);
      return listed;
    };
    if (line.starts_with("resolvectl dns ") && !line.ends_with(" failed")) {
      servers = words_after(3);
      tool = "systemd-resolved";
    } else if (line.starts_with("resolvectl domain ") && !line.ends_with(" failed")) {
      domains = words_after(3);
      tool = "systemd-resolved";
    } else if (line.starts_with("DNS settings of ") && line.find(" given to resolvconf ") != std::string_view::npos) {
      tool = "resolvconf";
    } else if (line == "the server pushed no DNS settings") {
      state = "none pushed";
      failed = false;
      continue;
    } else if (line.starts_with("error: the DNS settings that the server pushed")) {
      // The 7 characters cut off are "error: ".
      state = "not applied: " + Shown(line.substr(7));
      failed = true;
      continue;
    } else if (line.starts_with("error: the DNS settings of ") && line.find("taken back") != std::string_view::npos) {
      state = "not taken back: " + Shown(line.substr(7));
      failed = true;
      continue;
    } else if (line.starts_with("resolvectl revert ") || line.starts_with("resolvconf -d ") ||
               line.starts_with("nothing to revert for ")) {
      state = "taken back";
      failed = false;
      // Forgotten here, or the next settings applied in the same log would be shown with the old
      // servers and domains.
      servers.clear();
      domains.clear();
      tool.clear();
      continue;
    } else {
      continue;
    }
    failed = false;
    std::string applied = servers;
    if (!domains.empty()) applied += (applied.empty() ? "search " : "; search ") + domains;
    state = (applied.empty() ? std::string("applied") : applied) + " via " + tool;
  }
  return state;
}

void ApplyManagementLine(SessionStatus& status, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Until both replies have ended, bare lines are history and are put aside. Notifications that
  // arrive in between begin with ">" and are handled at once below; "SUCCESS:" and "ERROR:"
  // replies fall through too and are dropped, as they do not begin with a time.
  if (status.history_ends < kHistories) {
    if (line == "END") {
      if (++status.history_ends == kHistories) ApplyHistory(status);
      return;
    }
    if (!line.starts_with(">") && !line.starts_with("SUCCESS:") && !line.starts_with("ERROR:")) {
      // The bound covers both histories together; lines past it are dropped.
      if (status.history.size() < kMaxHistoryLines) status.history.emplace_back(line);
      return;
    }
  }
  if (line.starts_with(">BYTECOUNT:")) {
    const std::vector<std::string_view> fields = Fields(line.substr(11));
    uint64_t in = 0, out = 0;
    // The totals are replaced, not added to, and only when both numbers parse, so the two always
    // come from the same report.
    if (fields.size() == 2 && ParseNumber(fields[0], in) && ParseNumber(fields[1], out)) {
      status.bytes_in = in;
      status.bytes_out = out;
    }
    return;
  }
  if (line.starts_with(">FATAL:")) {
    // A fatal message counts as a failed attempt, with OpenVPN's own words as the cause.
    CountFailure(status, Shown(line.substr(7)));
    return;
  }
  if (line.starts_with(">STATE:") || line.starts_with(">LOG:")) {
    // Without its prefix a live line has the same form as a history line, and one parser serves
    // both.
    line.remove_prefix(line.starts_with(">STATE:") ? 7 : 5);
  } else if (line.starts_with(">")) {
    return;
  }
  // "time,STATE,..." (a state) or "time,FLAGS,message" (a log line); bare,
  // the history that "state on all" and "log on all" print.
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos || !AllDigits(line.substr(0, first))) return;
  const std::size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return;
  // In "1700000000,N,read UDPv4: Connection refused" the commas stand at 10 and 12, so the kind is
  // "N" and the message starts at 13. Only these two commas split a log line; later ones belong to
  // the message.
  const std::string_view kind = line.substr(first + 1, second - first - 1);
  if (PhaseOf(kind)) {
    ApplyState(status, Fields(line));
  } else if (LogFlags(kind)) {
    ApplyLogMessage(status, line.substr(second + 1));
  }
}

nlohmann::json StatusJson(const SessionStatus& status) {
  // Session 0 stands for no session yet; the other keys are then absent.
  if (status.session == 0) return {{"session", nullptr}};
  nlohmann::json json = {
      {"session", status.session},
      {"pid", status.pid},
      {"owner", status.owner},
      {"phase", status.phase},
      {"phase_detail", status.phase_detail},
      {"remote", status.remote},
      {"tunnel_ipv4", status.tunnel_ipv4},
      {"tunnel_ipv6", status.tunnel_ipv6},
      {"bytes_in", status.bytes_in},
      {"bytes_out", status.bytes_out},
      {"failed_attempts", status.failed_attempts},
      {"last_failure", status.last_failure},
      {"dns", status.dns},
      {"dns_failed", status.dns_failed},
  };
  // Made an array explicitly, so that a session without events reports [] and not null.
  nlohmann::json events = nlohmann::json::array();
  for (const SessionEvent& event : status.events) {
    nlohmann::json entry = {{"n", event.number}, {"remote", event.remote}};
    // An empty phase marks the failed attempts that CountFailure records; they get other keys than
    // a change of phase.
    if (event.phase.empty()) {
      entry["failed"] = event.detail;
      entry["attempt"] = event.attempt;
    } else {
      entry["phase"] = event.phase;
      entry["detail"] = event.detail;
    }
    events.push_back(std::move(entry));
  }
  json["events"] = std::move(events);
  // The "end" key is present only once End has run, so its absence means that the session has not
  // been reported as over.
  if (!status.end.empty()) {
    json["end"] = {{"reason", status.end},
                   {"text", status.end_text},
                   {"asked_by", status.end_asked_by},
                   {"last_error", status.last_error}};
  }
  return json;
}

SessionStatusBoard& SessionStatusBoard::Instance() {
  static SessionStatusBoard board;
  return board;
}

void SessionStatusBoard::Begin(uint64_t session, int pid, std::string owner, bool followed) {
  std::lock_guard lock(mutex_);
  status_ = SessionStatus{};
  // Otherwise the phase comes from the lines handed to Line; a session that is not followed gets a
  // fixed one.
  if (!followed) status_.phase = "running";
  status_.session = session;
  status_.pid = pid;
  status_.owner = std::move(owner);
}

void SessionStatusBoard::Line(uint64_t session, std::string_view line) {
  std::lock_guard lock(mutex_);
  // Late lines are dropped once End has run, so they cannot overwrite the "ended" phase.
  if (status_.session != session || !status_.end.empty()) return;
  ApplyManagementLine(status_, line);
}

void SessionStatusBoard::Dns(uint64_t session, std::string state, bool failed) {
  std::lock_guard lock(mutex_);
  // Unlike Line, this still takes effect after End, so a DNS result that comes after the session's
  // end is kept.
  if (status_.session != session) return;
  status_.dns = std::move(state);
  status_.dns_failed = failed;
}

// `end` must not be empty: Line and StatusJson both read an empty status_.end as a session that
// has not ended.
void SessionStatusBoard::End(uint64_t session, std::string_view end, std::string_view end_text, std::string asked_by,
                             std::string last_error) {
  std::lock_guard lock(mutex_);
  if (status_.session != session) return;
  status_.phase = "ended";
  status_.phase_detail.clear();
  AddEvent(status_, Event("ended", std::string(end)));
  status_.end = std::string(end);
  status_.end_text = std::string(end_text);
  status_.end_asked_by = std::move(asked_by);
  status_.last_error = std::move(last_error);
}

nlohmann::json SessionStatusBoard::Report() const {
  // Held while the JSON is built, so the report never mixes the values of two updates.
  std::lock_guard lock(mutex_);
  return StatusJson(status_);
}

SessionStatus SessionStatusBoard::Snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<tasks::CommandDescriptor> func_session_status(const nlohmann::json&) {
  nlohmann::json report = SessionStatusBoard::Instance().Report();
  // The asking account's own last refusal only: another's may name
  // their profile's contents.
  if (const std::optional<tasks::Refusal> refusal = tasks::LastRefusalOf(tasks::CurrentCaller())) {
    report["refusal"] = {{"operation", refusal->operation}, {"reason", refusal->reason}};
  }
  tasks::CommandDescriptor descriptor;
  // Replaced: OpenVPN's words may hold bytes that are not UTF-8.
  descriptor.answer = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return descriptor;
}

}  // namespace sessions
