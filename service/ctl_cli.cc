#include "service/cli.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    case SendFailure::kNone:
      return "the service refused the request";
    case SendFailure::kNotRunning:
      return "the command service is not running (nothing answers on 127.0.0.1:5006)";
    case SendFailure::kTls:
      return "the command service and this program do not accept each other's certificates (" + outcome.error +
             "); are both using the credentials in " + common::SettingsDir() + "?";
    case SendFailure::kSetup:
      if (outcome.error.find("Permission denied") != std::string::npos) return ExplainRefusedSetting(outcome.error);
      return outcome.error;
    case SendFailure::kNoAnswer:
      return "the command service closed the connection without an answer (" + outcome.error + ")";
    case SendFailure::kTimeout:
      return "no answer from the command service within 3 s (" + outcome.error + ")";
    case SendFailure::kOther:
      return outcome.error;
  }
  return outcome.error;
}

SendOutcome SendOnly(const std::string& operation, const nlohmann::json& args) {
  nlohmann::ordered_json request;
  request["request_no"] = tasks::NextRequestNumber();
  request["args"] = args;
  request["operation"] = operation;
  SendOutcome outcome = SendTaskRequest(request);
  // The file removal of the request runs in the background: wait for it.
  tasks::JoinWaiterThreads();
  if (outcome.failure == SendFailure::kNone) std::cout << outcome.result << std::endl;
  return outcome;
}

// Prints the result number; on -1, `refused` (when given) says why a
// refusal by the service may have happened.
int Send(const std::string& operation, const nlohmann::json& args, const std::string& refused = "") {
  const SendOutcome outcome = SendOnly(operation, args);
  if (outcome.result != -1) return 0;
  std::cerr << "kovra-ctl: "
            << (outcome.failure == SendFailure::kNone && !refused.empty() ? refused : Explain(outcome)) << std::endl;
  return kExitFailed;
}

std::optional<std::string> ReadTextFile(const std::string& path, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot read " + path + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    problem = "cannot read " + path;
    return std::nullopt;
  }
  if (common::FindInvalidUtf8(text.str()) != std::string::npos) {
    problem = path + " is not UTF-8 text";
    return std::nullopt;
  }
  return text.str();
}

// Prints how the session of OpenVPN `pid` ended. Zero only for the end
// that somebody asked for: a disconnect, a newer connect, the service's
// stop.
int ReportSessionEnd(int pid, const std::string& reason, const std::string& asked) {
  const std::optional<sessions::SessionEnd> end = sessions::EndFromToken(reason);
  const std::optional<sessions::OpenvpnQuestion> question = sessions::QuestionFromToken(asked);
  std::cout << "OpenVPN process " << pid << " has ended";
  if (end && *end == sessions::SessionEnd::kCredentialsNeeded && question) {
    std::cout << ": OpenVPN asked for " << sessions::QuestionText(*question)
              << ", which the connect did not give (" << reason << ")" << std::endl;
  } else if (end) {
    std::cout << ": " << sessions::EndText(*end) << " (" << reason << ")" << std::endl;
  } else if (!reason.empty()) {
    std::cout << " (" << reason << ")" << std::endl;  // a reason newer than this program
  } else {
    std::cout << "; the service gave no reason" << std::endl;
  }
  if (end && sessions::EndWasAsked(*end)) return 0;
  std::cerr << "kovra-ctl: the session ended without a disconnect; OpenVPN's own log, "
            << host::get_openvpn_log_name() << " (root only), tells more" << std::endl;
  return kExitFailed;
}

struct ConnectOptions {
  std::string profile;
  std::string credentials;
  bool override_dns = false;
  bool wait = false;
};

int Connect(const ConnectOptions& options) {
  std::string problem;
  const std::optional<std::string> profile = ReadTextFile(options.profile, problem);
  std::optional<std::string> credentials;
  if (profile && !options.credentials.empty()) credentials = ReadTextFile(options.credentials, problem);
  if (!profile || (!options.credentials.empty() && !credentials)) {
    std::cerr << "kovra-ctl: " << problem << std::endl;
    return kExitFailed;
  }
  if (credentials) {
    // Refused here already, with the file's name; the service refuses it
    // too.
    if (const std::optional<std::string> wrong = common::CredentialsTextProblem(*credentials)) {
      std::cerr << "kovra-ctl: " << options.credentials << ": " << *wrong << std::endl;
      return kExitFailed;
    }
  }
  // The service never opens a file that a profile names: the key and
  // certificate files are read here, as the invoking user, and sent inline.
  const std::optional<InlinedProfile> inlined = InlineFileReferences(
      *profile, std::filesystem::path(options.profile).parent_path().string(), ReadTextFile, problem);
  if (!inlined) {
    std::cerr << "kovra-ctl: " << problem << std::endl;
    return kExitFailed;
  }
  if (!credentials && sessions::CheckProfileBytes(inlined->text).needs_credentials) {
    // The service refuses it as well; only here can the person be told why.
    std::cerr << "kovra-ctl: " << options.profile
              << ": its <auth-user-pass> block holds a user name only, and OpenVPN would ask for the password: "
                 "give the user name and password with --credentials FILE"
              << std::endl;
    return kExitFailed;
  }
  if (!inlined->inlined.empty()) {
    std::string files;
    for (const std::string& file : inlined->inlined) files.append(files.empty() ? "" : ", ").append(file);
    std::cerr << "kovra-ctl: sent inline: " << files << std::endl;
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
  nlohmann::json args = nlohmann::json::array(
      {inlined->text, credentials ? nlohmann::json(*credentials) : nlohmann::json(nullptr), options.override_dns});
  const SendOutcome outcome = SendOnly("connect_openvpn", args);
  if (outcome.result == -1) {
    std::cerr << "kovra-ctl: "
              << (outcome.failure == SendFailure::kNone
                      ? "the service refused the connect. Its log, " + host::get_server_log_name() +
                            ", says why: a profile directive outside the allow-list (check the profile with "
                            "\"kovra-rp check-profile " + options.profile + "\"), a FIPS build without its provider, "
                            "or an OpenVPN that could not be started"
                      : Explain(outcome))
              << std::endl;
    return kExitFailed;
  }
  if (!listener) return 0;
  // The service reports nothing more while OpenVPN runs (its milestones
  // are in OpenVPN's root-only log), so this is all there is to say until
  // it ends.
  std::cerr << "kovra-ctl: OpenVPN runs as process " << outcome.result
            << "; waiting for it to end (\"kovra-ctl disconnect\" ends it)" << std::endl;
  const ExitWait waited = listener->WaitFor(outcome.result);
  if (waited.status != ExitWait::Status::kEnded) {
    std::cerr << "kovra-ctl: stopped listening for the exit notification: " << std::strerror(errno) << std::endl;
    return kExitFailed;
  }
  return ReportSessionEnd(outcome.result, waited.reason, waited.asked);
}

std::string Listed(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace

int RunKovraCtl(int argc, char** argv) {
  CLI::App app{"Send a task request to the Kovra command service and print its result number"};
  app.set_version_flag("--version", common::kVersion);
  app.require_subcommand(1);
  app.footer(SettingsHelp());

  std::string operation, name, json_args = "[]";
  CLI::App* send = app.add_subcommand("send", "Send any operation with a JSON list of arguments");
  send->add_option("OPERATION", operation, "Operation name: " + Listed(tasks::Tasks().OperationNames()))->required();
  send->add_option("JSON_ARGS", json_args, "Arguments as a JSON list")->capture_default_str();
  CLI::App* remove = app.add_subcommand("delete", "Remove one of the channel's credential files");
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
                    "Listen for the exit notification as the desktop program does and return when OpenVPN ends");
  std::string mode = "auto";
  CLI::App* disconnect = app.add_subcommand("disconnect", "End the OpenVPN that the last connect started");
  disconnect->add_option("MODE", mode, "Windows only: auto, soft (Ctrl-Break) or force (taskkill)")
      ->check(CLI::IsMember({"auto", "soft", "force"}))
      ->capture_default_str();
  app.add_subcommand("flush-dns", "Flush the DNS cache through the platform script");
  if (std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Nothing here reads the service CA file: not written into the shared
  // /tmp, where the first account to create it would own it for everyone.
  WRITE_BACK_CA_FILE = false;
  tasks::SetCommandExecutor(&CommandClient());
  if (send->parsed()) {
    nlohmann::json args = nlohmann::json::parse(json_args, nullptr, /*allow_exceptions=*/false);
    if (!args.is_array()) {
      std::cerr << "kovra-ctl: JSON_ARGS must be a JSON list, for example '[\"bgserver.key\"]'" << std::endl;
      return kExitFailed;
    }
    return Send(operation, args);
  }
  if (remove->parsed()) return Send("delete", nlohmann::json::array({name}));
  if (connect->parsed()) return Connect(connect_options);
  if (disconnect->parsed()) {
    const int number = mode == "soft" ? common::DISCONNECT_SOFT
                       : mode == "force" ? common::DISCONNECT_FORCE
                                         : common::DISCONNECT_AUTO;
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
  return Send("force_killall_openvpn", nlohmann::json::array());
}

}  // namespace service
