/*
 * Implements the kovra-ctl command line: RunKovraCtl picks the subcommand, and the functions above
 * it send the task request and turn the answer into text and an exit status. Result numbers and
 * reports go to standard output, explanations of failures to standard error. Requests pass through
 * SendOnly, which prints the number, or AskSessionStatus, which prints nothing and also supplies
 * the reasons for refusals. Connect with --wait ties the parts together: it opens the exit
 * listener, sends the request, follows the session through Progress and ends in ReportSessionEnd.
 */
#include "service/cli.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/constants.h"
#include "common/credentials_text.h"
#include "common/settings.h"
#include "common/utf8.h"
#include "common/version.h"
#include "log/log.h"
#include "service/cli_parse.h"
#include "service/command_client.h"
#include "service/exit_listener.h"
#include "service/profile_files.h"
#include "service/refused_setting.h"
#include "sessions/openvpn_management.h"
#include "sessions/session_end.h"
#include "sessions/vpn_profile_checker.h"
#include "tasks/app_role.h"
#include "tasks/base_tasks.h"
#include "tasks/waiter_threads.h"

namespace service {
namespace {

// What a person should read when a request got no result.
std::string Explain(const SendOutcome& outcome) {
  switch (outcome.failure) {
    // The exchange itself worked here; Send comes to this text only when the answer was -1 and
    // neither a reason from the service nor a text of its own is at hand.
    case SendFailure::kNone:
      return "the service refused the request";
    case SendFailure::kNotRunning:
      return "the command service is not running (nothing answers on 127.0.0.1:5006)";
    case SendFailure::kTls:
      return "the command service and this program do not accept each other's certificates (" + outcome.error +
             "); are both using the credentials in " + common::SettingsDir() + "?";
    case SendFailure::kSetup:
      // The cause is told apart by the wording of the error alone, so a setup failure whose text
      // lacks these two words is shown unchanged.
      if (outcome.error.find("Permission denied") != std::string::npos) return ExplainRefusedSetting(outcome.error);
      return outcome.error;
    case SendFailure::kNoAnswer:
      return "the command service closed the connection without an answer (" + outcome.error + ")";
    case SendFailure::kTimeout:
      return "no answer from the command service within 3 s (" + outcome.error + ")";
    case SendFailure::kOther:
      return outcome.error;
  }
  // Reached only by a value without a case above. With no default in the switch, a compiler can
  // warn when a new SendFailure is not handled.
  return outcome.error;
}

// Declared ahead because RefusalReason needs it before its definition further down.
std::optional<nlohmann::json> AskSessionStatus(std::string& problem);

// Why the service refused our last request of `operation`, as it tells
// it in the session's status; empty when it gave no reason.
std::string RefusalReason(const std::string& operation) {
  // The text of a failed status request is dropped on purpose: the caller takes an empty reason as
  // the sign to print its own, more general explanation.
  std::string problem;
  const std::optional<nlohmann::json> status = AskSessionStatus(problem);
  // The order of these tests matters: operator[] on a const JSON object has no defined result for
  // a missing key, so contains() must come first.
  if (!status || !status->contains("refusal") || !(*status)["refusal"].is_object()) return "";
  const nlohmann::json& refusal = (*status)["refusal"];
  // The reported refusal may belong to another operation than the one just sent; its reason would
  // then mislead, so it is not used.
  if (refusal.value("operation", "") != operation) return "";
  return refusal.value("reason", "");
}

// Sends one request and leaves the judgement of the outcome to the caller. The ordered_json type
// keeps the keys in the order of insertion: request_no, args, operation.
SendOutcome SendOnly(const std::string& operation, const nlohmann::json& args) {
  nlohmann::ordered_json request;
  request["request_no"] = tasks::NextRequestNumber();
  request["args"] = args;
  request["operation"] = operation;
  SendOutcome outcome = SendTaskRequest(request);
  // The file removal of the request runs in the background: wait for it.
  tasks::JoinWaiterThreads();
  // A refusal prints its -1 here too, since the service did answer. When the exchange failed,
  // standard output stays empty and the caller explains on standard error.
  if (outcome.failure == SendFailure::kNone) std::cout << outcome.result << std::endl;
  return outcome;
}

// Prints the result number; on -1, `refused` (when given) says why a
// refusal by the service may have happened.
int Send(const std::string& operation, const nlohmann::json& args, const std::string& refused = "") {
  const SendOutcome outcome = SendOnly(operation, args);
  // Any number but -1 counts as success, 0 included, and gives exit status 0.
  if (outcome.result != -1) return 0;
  // Only a service that answered can be asked for its reason, which costs a second request. After
  // a failed exchange the failure itself is the explanation.
  if (outcome.failure == SendFailure::kNone) {
    if (const std::string reason = RefusalReason(operation); !reason.empty()) {
      std::cerr << "kovra-ctl: the service refused: " << reason << std::endl;
      return kExitFailed;
    }
  }
  // `refused` is a guess at why the service said no, so it is used only when there was an answer;
  // a failed exchange gets Explain's text even if `refused` is given.
  std::cerr << "kovra-ctl: "
            << (outcome.failure == SendFailure::kNone && !refused.empty() ? refused : Explain(outcome)) << std::endl;
  return kExitFailed;
}

// Gives the file's bytes unchanged: binary mode keeps line endings as they are, and no encoding is
// checked. It is also handed to InlineFileReferences as the reader of the files that a profile
// names.
std::optional<std::string> ReadBytes(const std::string& path, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno must be read before any other call can change it.
    problem = "cannot read " + path + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit of `text`, not of `file`, so the result is an empty
  // string and not an error.
  text << file.rdbuf();
  if (file.bad()) {
    problem = "cannot read " + path;
    return std::nullopt;
  }
  return text.str();
}

// For the profile and the credentials, which travel as JSON strings: JSON text is UTF-8, and
// nlohmann's dump() throws by default on a string that is not. Refusing the file here lets the
// message name it.
std::optional<std::string> ReadTextFile(const std::string& path, std::string& problem) {
  std::optional<std::string> text = ReadBytes(path, problem);
  if (text && common::FindInvalidUtf8(*text) != std::string::npos) {
    problem = path + " is not UTF-8 text";
    return std::nullopt;
  }
  return text;
}

// The service's report of the session that runs or ran last; nullopt, with
// `problem` set, when it gave none.
std::optional<nlohmann::json> AskSessionStatus(std::string& problem) {
  // Not sent through SendOnly, because that would print a result number into the output of
  // whichever command needs the status.
  nlohmann::ordered_json request;
  request["request_no"] = tasks::NextRequestNumber();
  request["args"] = nlohmann::json::array();
  request["operation"] = tasks::kSessionStatusOperation;
  const SendOutcome outcome = SendTaskRequest(request);
  tasks::JoinWaiterThreads();
  if (outcome.failure != SendFailure::kNone) {
    problem = Explain(outcome);
    return std::nullopt;
  }
  // Without exceptions, a body that is not JSON becomes a discarded value, which is no object. A
  // plain number such as -1 parses but is no object either, so both end in the message below.
  nlohmann::json status = nlohmann::json::parse(outcome.body, nullptr, /*allow_exceptions=*/false);
  if (!status.is_object()) {
    // The body is cut to keep the message short: one of 20 characters shows its first 16 and
    // "...", one of 16 or fewer is shown whole.
    problem = "the service gave no status (" + (outcome.body.size() > 16 ? outcome.body.substr(0, 16) + "..." : outcome.body) +
              "); is it older than this program?";
    return std::nullopt;
  }
  return status;
}

// Reads a field without trusting the report's shape: a missing key, a null or a value of another
// type gives an empty text. The callers leave out the words that belong to an empty field.
std::string Text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Counterpart of Text for integers. A missing field, a text or a fraction such as 3.0 gives 0, so
// a report without a pid does not match a running process.
int64_t Number(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}

// "10.8.0.2", "10.8.0.2 and fd00::2", or "" before the tunnel has one.
std::string TunnelAddresses(const nlohmann::json& status) {
  const std::string v4 = Text(status, "tunnel_ipv4"), v6 = Text(status, "tunnel_ipv6");
  // With at most one address present, joining the two yields that one or an empty text, so no
  // "and" is left dangling.
  if (v4.empty() || v6.empty()) return v4 + v6;
  return v4 + " and " + v6;
}

// An absent field means that no failure was reported.
bool DnsFailed(const nlohmann::json& status) {
  const auto found = status.find("dns_failed");
  return found != status.end() && found->is_boolean() && found->get<bool>();
}

// "DNS 10.8.0.1 via systemd-resolved"; a failure says what it means.
std::string DnsWords(const nlohmann::json& status) {
  const std::string dns = Text(status, "dns");
  if (dns.empty()) return "";
  const bool said = dns.find("outside the tunnel") != std::string::npos;
  return "DNS " + dns + (DnsFailed(status) && !said ? " (names are resolved outside the tunnel)" : "");
}

// One event of the session's state in words, or "" for one that is not
// shown (the end: the end's report says it).
std::string EventWords(const nlohmann::json& event, const nlohmann::json& status) {
  const std::string remote = Text(event, "remote");
  // Tested before the phase, so an event that carries both reads as a failure. Remote "vpn:1194",
  // failed "timeout" and attempt 2 give "connecting to vpn:1194 failed: timeout (attempt 2)".
  if (event.contains("failed")) {
    return "connecting" + (remote.empty() ? "" : " to " + remote) + " failed: " + Text(event, "failed") +
           " (attempt " + std::to_string(Number(event, "attempt")) + ")";
  }
  const std::string phase = Text(event, "phase"), detail = Text(event, "detail");
  if (phase == "resolving") return "resolving the server's name";
  if (phase == "connecting") return "connecting" + (remote.empty() ? "" : " to " + remote);
  if (phase == "tls_handshake") return "TLS handshake" + (remote.empty() ? "" : " with " + remote);
  if (phase == "authenticating") return "authenticating";
  if (phase == "getting_configuration") return "getting the configuration from the server";
  if (phase == "assigning_address") return "setting up the tunnel";
  if (phase == "adding_routes") return "adding routes";
  if (phase == "connected") {
    // Addresses and DNS come from the whole status, not from the event, so they are those of the
    // moment of asking.
    const std::string addresses = TunnelAddresses(status), dns = DnsWords(status);
    // A DNS failure starts a new line with a prefix of its own, because Progress puts "kovra-ctl:
    // " only before the first line of the words. A DNS that works is joined on with a semicolon.
    return "connected" + (remote.empty() ? "" : " to " + remote) + (addresses.empty() ? "" : " as " + addresses) +
           (dns.empty() ? "" : DnsFailed(status) ? "\nkovra-ctl: warning: " + dns : "; " + dns);
  }
  if (phase == "reconnecting") return "reconnecting" + (detail.empty() ? "" : " (" + detail + ")");
  if (phase == "ending") return "OpenVPN is ending";
  return "";
}

// Prints a session's state for people, one line per fact.
void PrintStatus(const nlohmann::json& status) {
  // A missing session and a null one mean the same here. The contains() test guards operator[],
  // which must not meet a missing key on a const object.
  if (!status.contains("session") || status["session"].is_null()) {
    std::cout << "no session" << std::endl;
    return;
  }
  // Points into `status` and doubles as the switch between a running session (null) and one that
  // is over, which is reported in the past with its reason.
  const nlohmann::json* end = status.contains("end") ? &status["end"] : nullptr;
  if (end) std::cout << "no session" << std::endl;
  const std::string owner = Text(status, "owner");
  std::cout << (end ? "last session: OpenVPN " : "session: OpenVPN ") << Number(status, "pid")
            << (owner.empty() ? "" : ", connected by " + owner) << std::endl;
  if (end) {
    const std::string asked_by = Text(*end, "asked_by");
    std::cout << "ended: " << Text(*end, "text") << " (" << Text(*end, "reason") << ")"
              << (asked_by.empty() ? "" : " by " + asked_by) << std::endl;
    if (!Text(*end, "last_error").empty()) std::cout << "OpenVPN said: " << Text(*end, "last_error") << std::endl;
  } else {
    const std::string detail = Text(status, "phase_detail");
    std::cout << "phase: " << Text(status, "phase") << (detail.empty() ? "" : " (" + detail + ")") << std::endl;
  }
  if (!Text(status, "remote").empty()) std::cout << "server: " << Text(status, "remote") << std::endl;
  if (!TunnelAddresses(status).empty()) std::cout << "tunnel: " << TunnelAddresses(status) << std::endl;
  if (const std::string dns = DnsWords(status); !dns.empty()) std::cout << dns << std::endl;
  std::cout << "traffic: " << Number(status, "bytes_in") << " bytes in, " << Number(status, "bytes_out")
            << " bytes out" << std::endl;
  // Absent counts read as 0, so a session without failures gets no such line.
  if (Number(status, "failed_attempts") > 0) {
    std::cout << "failed attempts: " << Number(status, "failed_attempts") << " (the last: "
              << Text(status, "last_failure") << ")" << std::endl;
  }
}

// A report that says there is no session still exits with 0; only a missing report is a failure.
// With `json` the parsed report is written out again, indented by two spaces.
int Status(bool json) {
  std::string problem;
  const std::optional<nlohmann::json> status = AskSessionStatus(problem);
  if (!status) {
    std::cerr << "kovra-ctl: " << problem << std::endl;
    return kExitFailed;
  }
  if (json) {
    std::cout << status->dump(2) << std::endl;
  } else {
    PrintStatus(*status);
  }
  return 0;
}

// Follows the session of OpenVPN `pid` while a connect waits: each event
// of its state once, in order.
class Progress {
 public:
  explicit Progress(int pid) : pid_(pid) {}

  // Asks for the state and prints what is new.
  void Update() {
    std::string problem;
    const std::optional<nlohmann::json> status = AskSessionStatus(problem);
    // A report about another pid belongs to another session: nothing of it is printed, and the
    // state kept so far stays as it was.
    if (!status || Number(*status, "pid") != pid_) {
      // Update runs again and again during the wait, so a service that cannot be asked is
      // mentioned once at most. The wait itself goes on, as it rests on the listener and not on
      // these reports.
      if (!status && !warned_) std::cerr << "kovra-ctl: no progress to show: " << problem << std::endl;
      warned_ = true;
      return;
    }
    // Stored before the events are looked at, so a report without a list of events still renews
    // last() and connected().
    last_ = *status;
    connected_ = Text(*status, "phase") == "connected";
    const auto events = status->find("events");
    if (events == status->end() || !events->is_array()) return;
    for (const nlohmann::json& event : *events) {
      const int64_t number = Number(event, "n");
      // Each report may repeat earlier events, so the highest number printed marks what is old:
      // with printed_ at 3, events 2, 3, 4 and 5 show only 4 and 5. Numbers must rise within the
      // list and start above 0, as an event without one reads as 0 and is skipped.
      if (number <= printed_) continue;
      // Moved on even when the event has no words, so that it is not looked at again.
      printed_ = number;
      const std::string words = EventWords(event, *status);
      if (!words.empty()) std::cerr << "kovra-ctl: " << words << std::endl;
    }
  }

  bool connected() const { return connected_; }
  // The state last seen (null before any).
  const nlohmann::json& last() const { return last_; }

 private:
  const int pid_;
  // Number of the last event dealt with, whether it was shown or had no words.
  int64_t printed_ = 0;
  bool connected_ = false;
  bool warned_ = false;
  // Connect takes the last failure from here when it gives up.
  nlohmann::json last_;
};

// Prints how the session of OpenVPN `pid` ended. Zero only for the end
// that somebody asked for: a disconnect, a newer connect, the service's
// stop.
int ReportSessionEnd(int pid, const std::string& reason, const std::string& asked) {
  // What the service's state adds: who asked for the end, and OpenVPN's
  // own line about it, which its root-only log holds.
  std::string asked_by, said, problem;
  // The pid is compared because a newer session may have replaced this one by now; its end must
  // not be told as ours. Without a match both texts stay empty and the report rests on the
  // notification alone.
  if (const std::optional<nlohmann::json> status = AskSessionStatus(problem);
      status && Number(*status, "pid") == pid && status->contains("end") && (*status)["end"].is_object()) {
    asked_by = Text((*status)["end"], "asked_by");
    said = Text((*status)["end"], "last_error");
  }
  // Both are empty when the token is not known to this program, and the branches below then fall
  // back on the raw reason.
  const std::optional<sessions::SessionEnd> end = sessions::EndFromToken(reason);
  const std::optional<sessions::OpenvpnQuestion> question = sessions::QuestionFromToken(asked);
  std::cout << "OpenVPN process " << pid << " has ended";
  // Must come before the general case, which would also match this end but could not name what
  // OpenVPN asked for. If the question is unknown, the general text is used.
  if (end && *end == sessions::SessionEnd::kCredentialsNeeded && question) {
    std::cout << ": OpenVPN asked for " << sessions::QuestionText(*question)
              << ", which the connect did not give (" << reason << ")" << std::endl;
  } else if (end) {
    std::cout << ": " << sessions::EndText(*end) << (asked_by.empty() ? "" : " of " + asked_by) << " (" << reason
              << ")" << std::endl;
  } else if (!reason.empty()) {
    std::cout << " (" << reason << ")" << std::endl;  // a reason newer than this program
  } else {
    std::cout << "; the service gave no reason" << std::endl;
  }
  if (!said.empty()) std::cout << "OpenVPN said: " << said << std::endl;
  // A reason that this program does not know cannot count as asked for, so it gives the failing
  // status as well.
  if (end && sessions::EndWasAsked(*end)) return 0;
  // The pointer to the log is needed only when the service did not pass on OpenVPN's own line.
  if (said.empty()) {
    std::cerr << "kovra-ctl: the session ended without a disconnect; OpenVPN's own log, "
              << host::get_openvpn_log_name() << " (root only), tells more" << std::endl;
  }
  return kExitFailed;
}

// The profile as connect sends it: read, and the files that it names read
// beside it and inlined. nullopt, said on standard error, when it cannot be.
std::optional<InlinedProfile> ProfileToSend(const std::string& path) {
  // The folder of the profile goes along with its text as the base for the files it names:
  // "conf/a.ovpn" gives "conf", and a bare "a.ovpn" gives an empty folder.
  std::string problem;
  const std::optional<std::string> profile = ReadTextFile(path, problem);
  if (!profile) {
    std::cerr << "kovra-ctl: " << problem << std::endl;
    return std::nullopt;
  }
  // The service never opens a file that a profile names: the key and
  // certificate files are read here, as the invoking user, and sent inline.
  std::optional<InlinedProfile> inlined =
      InlineFileReferences(*profile, std::filesystem::path(path).parent_path().string(), ReadBytes, problem);
  if (!inlined) {
    std::cerr << "kovra-ctl: " << problem << std::endl;
    return std::nullopt;
  }
  // Said on standard error, which keeps standard output for the result number or the check's
  // verdict.
  if (!inlined->inlined.empty()) {
    std::string files;
    for (const std::string& file : inlined->inlined) files.append(files.empty() ? "" : ", ").append(file);
    std::cerr << "kovra-ctl: sent inline: " << files << std::endl;
  }
  return inlined;
}

// Checks the profile exactly as connect would send it, with the check the
// service runs (linked in here: no request, no root).
int CheckProfile(const std::string& path) {
  const std::optional<InlinedProfile> inlined = ProfileToSend(path);
  if (!inlined) return kExitFailed;
  const int status = sessions::ReportProfileCheck(sessions::CheckProfileBytes(inlined->text), inlined->text,
                                                  std::cout, std::cerr);
  // Every verdict other than accepted becomes the one failing status, so scripts can test for
  // zero.
  return status == sessions::kCheckProfileAccepted ? 0 : kExitFailed;
}

struct ConnectOptions {
  std::string profile;
  // Path of the file, not its content; empty when the option was not given.
  std::string credentials;
  bool override_dns = false;
  bool wait = false;
  // With `wait`: end a session that has not connected within this many
  // seconds (0: wait as long as OpenVPN tries).
  int give_up_after = 0;
};

// Does all that can fail locally before the request is sent, so a bad file or a busy port leaves
// no OpenVPN running. Without `wait` it returns 0 as soon as the service has answered with a
// process id; with it, the exit status tells how the session ended.
int Connect(const ConnectOptions& options) {
  std::string problem;
  std::optional<std::string> credentials;
  if (!options.credentials.empty()) {
    credentials = ReadTextFile(options.credentials, problem);
    if (!credentials) {
      std::cerr << "kovra-ctl: " << problem << std::endl;
      return kExitFailed;
    }
  }
  if (credentials) {
    // Refused here already, with the file's name; the service refuses it
    // too.
    if (const std::optional<std::string> wrong = common::CredentialsTextProblem(*credentials)) {
      std::cerr << "kovra-ctl: " << options.credentials << ": " << *wrong << std::endl;
      return kExitFailed;
    }
  }
  const std::optional<InlinedProfile> inlined = ProfileToSend(options.profile);
  if (!inlined) return kExitFailed;
  // Asked only when no credentials file was given, since that file would supply the missing
  // password.
  if (!credentials && sessions::CheckProfileBytes(inlined->text).needs_credentials) {
    // The service refuses it as well; only here can the person be told why.
    std::cerr << "kovra-ctl: " << options.profile
              << ": its <auth-user-pass> block holds a user name only, and OpenVPN would ask for the password: "
                 "give the user name and password with --credentials FILE"
              << std::endl;
    return kExitFailed;
  }
  // Listening before the request is sent: an OpenVPN that ends at once
  // must not end before we can hear of it.
  std::optional<ExitNotificationListener> listener;
  if (options.wait) {
    listener = ExitNotificationListener::Listen(problem);
    if (!listener) {
      std::cerr << "kovra-ctl: cannot listen for the exit notification on 127.0.0.1:"
                << common::DEF_HTTP_PORT << " (" << problem << "); is the desktop program running?" << std::endl;
      return kExitFailed;
    }
  }
  // The three places are fixed: profile, credentials, DNS override. Absent credentials are sent as
  // null rather than left out, so that the override stays third.
  nlohmann::json args = nlohmann::json::array(
      {inlined->text, credentials ? nlohmann::json(*credentials) : nlohmann::json(nullptr), options.override_dns});
  const SendOutcome outcome = SendOnly("connect_openvpn", args);
  // The service's own reason is preferred; without one, the next block lists the likely causes and
  // names the log.
  if (outcome.result == -1 && outcome.failure == SendFailure::kNone) {
    if (const std::string reason = RefusalReason("connect_openvpn"); !reason.empty()) {
      std::cerr << "kovra-ctl: the service refused the connect: " << reason << std::endl;
      return kExitFailed;
    }
  }
  if (outcome.result == -1) {
    std::cerr << "kovra-ctl: "
              << (outcome.failure == SendFailure::kNone
                      ? "the service refused the connect. Its log, " + host::get_server_log_name() +
                            ", says why: a profile directive outside the allow-list (check the profile with "
                            "\"kovra-ctl check " + options.profile + "\"), a FIPS build without its provider, "
                            "or an OpenVPN that could not be started"
                      : Explain(outcome))
              << std::endl;
    return kExitFailed;
  }
  // `listener` is set only with --wait, so it serves as the flag from here on. Without it OpenVPN
  // keeps running after this program returns.
  if (!listener) return 0;
  const int pid = outcome.result;
  std::cerr << "kovra-ctl: OpenVPN runs as process " << pid
            << "; waiting for it to end (\"kovra-ctl disconnect\" ends it)" << std::endl;
  // Each step OpenVPN takes, as the service follows it, until it ends.
  Progress progress(pid);
  // The limit counts from the service's answer, not from the start of the program. A steady clock
  // keeps a change of the system time from shortening or stretching it.
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::seconds give_up(options.give_up_after);
  bool gave_up = false;
  // The wait has no limit of its own; the callback shows the progress and decides whether to go
  // on, true meaning yes. It captures by reference, so `gave_up` tells afterwards why the wait
  // stopped.
  ExitWait waited = listener->WaitFor(pid, ExitNotificationListener::kNoLimit, [&] {
    progress.Update();
    // Leaves before `gave_up` is assigned: without a limit, or while the tunnel is up, time does
    // not count.
    if (options.give_up_after <= 0 || progress.connected()) return true;
    // Assigns and tests in one step: with a limit of 30, a call after 29 s sets false and waits
    // on, a call after 30 s sets true and stops.
    return !(gave_up = std::chrono::steady_clock::now() - started >= give_up);
  });
  if (gave_up) {
    const std::string last_failure = progress.last().is_object() ? Text(progress.last(), "last_failure") : "";
    std::cerr << "kovra-ctl: no connection within " << options.give_up_after << " s"
              << (last_failure.empty() ? "" : " (the last attempt: " + last_failure + ")") << "; ending OpenVPN"
              << std::endl;
    // The answer to this request is not judged: what counts is whether the exit notification
    // arrives within the next 30 s.
    SendOnly("disconnect_openvpn", nlohmann::json::array({common::DISCONNECT_AUTO}));
    waited = listener->WaitFor(pid, std::chrono::seconds(30));
    // An end in time still fails the command, because the connection never came. Without the
    // notification, control goes on to the general message below.
    if (waited.status == ExitWait::Status::kEnded) {
      progress.Update();
      std::cout << "OpenVPN process " << pid << " has ended: no connection within " << options.give_up_after
                << " s (--give-up-after)" << std::endl;
      return kExitFailed;
    }
  }
  if (waited.status != ExitWait::Status::kEnded) {
    std::cerr << "kovra-ctl: stopped listening for the exit notification: " << std::strerror(errno) << std::endl;
    return kExitFailed;
  }
  // One last look prints the events that came between the last progress call and the end, so they
  // stand before the final report.
  progress.Update();
  return ReportSessionEnd(pid, waited.reason, waited.asked);
}

// Joins names for the help texts: "a" and "b" give "a, b", an empty list gives an empty text.
std::string Listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace

// Declares the subcommands, parses, prepares the process and then runs exactly one of them. The
// options are bound by reference to locals, which must therefore live until the chosen command has
// run.
int RunKovraCtl(int argc, char** argv) {
  CLI::App app{"Send a task request to the Kovra command service and print its result number"};
  app.set_version_flag("--version", common::kVersion);
  // Exactly one subcommand is required, which is what lets the last line of this function do
  // without a test.
  app.require_subcommand(1);
  app.footer(SettingsHelp());

  // The empty list is the default, so an operation without arguments can be sent by its name
  // alone.
  std::string operation, name, json_args = "[]";
  CLI::App* send = app.add_subcommand("send", "Send any operation with a JSON list of arguments");
  // The names come from the task table itself, so the help follows when an operation is added.
  send->add_option("OPERATION", operation, "Operation name: " + Listed(tasks::Tasks().OperationNames()))->required();
  send->add_option("JSON_ARGS", json_args, "Arguments as a JSON list")->capture_default_str();
  CLI::App* remove = app.add_subcommand("delete", "Remove one of the channel's credential files");
  // Feeds only the help text; the name typed is passed to the service as it stands.
  const std::array<std::string, 5> deletable = tasks::AppRole::Instance().DeletableFileNames();
  remove->add_option("NAME", name,
                     "File name, exactly as the service knows it: " +
                         Listed(std::vector<std::string>(deletable.begin(), deletable.end())))
      ->required();
  app.add_subcommand("init", "End every OpenVPN process at once (killall -9)");
  app.add_subcommand("killall", "Ask every OpenVPN process to end");
  app.add_subcommand("force-killall", "End every OpenVPN process at once");
  ConnectOptions connect_options;
  CLI::App* connect = app.add_subcommand(
      "connect", "Start OpenVPN with a profile through the service; prints OpenVPN's process id");
  connect->add_option("PROFILE", connect_options.profile,
                      "OpenVPN profile file; the key and certificate files it names are read here and sent inline")
      ->required();
  connect->add_option("--credentials", connect_options.credentials,
                      "File with the user name on the first line and the password on the second");
  connect->add_flag("--override-dns", connect_options.override_dns,
                    "macOS: let the scripts override DNS servers set by hand");
  connect->add_flag("--wait", connect_options.wait,
                    "Listen for the exit notification as the desktop program does, show each step OpenVPN takes, "
                    "and return when it ends");
  // PositiveNumber refuses 0, so a 0 in the options can only mean that no limit was given. The tie
  // to --wait is needed because Connect looks at the limit only while it waits.
  connect
      ->add_option("--give-up-after", connect_options.give_up_after,
                   "With --wait: end the session when it has not connected within SECONDS")
      ->check(CLI::PositiveNumber)
      ->needs("--wait");
  std::string checked_profile;
  CLI::App* check = app.add_subcommand(
      "check", "Check a profile as connect would send it (the files it names inlined), with the service's own "
               "check: prints \"accepted\" and what the profile does, or each refused line and why");
  check->add_option("PROFILE", checked_profile, "OpenVPN profile file")->required();
  bool status_json = false;
  CLI::App* status = app.add_subcommand("status", "Show the session that runs (or ran last): phase, server, tunnel");
  status->add_flag("--json", status_json, "Print the service's report as it comes, a JSON object");
  std::string mode = "auto";
  CLI::App* disconnect = app.add_subcommand("disconnect", "End the OpenVPN that the last connect started");
  disconnect->add_option("MODE", mode, "Windows only: auto, soft (Ctrl-Break) or force (taskkill)")
      ->check(CLI::IsMember({"auto", "soft", "force"}))
      ->capture_default_str();
  app.add_subcommand("flush-dns", "Flush the DNS cache through the platform script");
  // A value means that the run ends here with that status, before any of the setup below. This
  // `status` hides the subcommand pointer of the same name only within the statement.
  if (std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;

  // libcurl wants its global setup done before any other use of it, and it belongs here, before
  // requests start waiter threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Nothing here reads the service CA file: not written into the shared
  // /tmp, where the first account to create it would own it for everyone.
  WRITE_BACK_CA_FILE = false;
  // Has to be in place before the first request is sent by any of the branches below.
  tasks::SetCommandExecutor(&CommandClient());
  if (send->parsed()) {
    nlohmann::json args = nlohmann::json::parse(json_args, nullptr, /*allow_exceptions=*/false);
    // Text that is not JSON parses to a discarded value, so it fails this test together with valid
    // JSON of another kind, such as an object or a number.
    if (!args.is_array()) {
      std::cerr << "kovra-ctl: JSON_ARGS must be a JSON list, for example '[\"bgserver.key\"]'" << std::endl;
      return kExitFailed;
    }
    return Send(operation, args);
  }
  if (remove->parsed()) return Send("delete", nlohmann::json::array({name}));
  if (connect->parsed()) return Connect(connect_options);
  if (status->parsed()) return Status(status_json);
  if (check->parsed()) return CheckProfile(checked_profile);
  if (disconnect->parsed()) {
    // The parser has let through only the three words, so the last branch stands for "auto", also
    // when MODE was left out.
    const int number = mode == "soft" ? common::DISCONNECT_SOFT
                       : mode == "force" ? common::DISCONNECT_FORCE
                                         : common::DISCONNECT_AUTO;
    // This text appears only when the service gives no reason of its own for the refusal.
    return Send("disconnect_openvpn", nlohmann::json::array({number}),
                "no OpenVPN started by the service is running (or the service refused; see " +
                    host::get_server_log_name() + ")");
  }
  if (app.got_subcommand("flush-dns")) {
    return Send("flush_dns", nlohmann::json::array(),
                "the service refused the flush (see " + host::get_server_log_name() + ")");
  }
  if (app.got_subcommand("init")) return Send("init_openvpn", nlohmann::json::array());
  if (app.got_subcommand("killall")) return Send("killall_openvpn", nlohmann::json::array());
  // Only force-killall is left at this point. A new subcommand needs its own test above, or it
  // would end every OpenVPN process.
  return Send("force_killall_openvpn", nlohmann::json::array());
}

}  // namespace service
