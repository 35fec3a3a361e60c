/*
 * Builds the CLI11 command tree of kovra-rp, parses the arguments into local variables, and hands
 * over to the profile check, the credential generator or the service loop. CLI11 writes the parsed
 * values through references, so the option variables live in RunKovraRp and are read only after
 * ParseCommandLine has let the run continue. Whatever the chosen branch returns becomes the exit
 * status.
 */
#include "service/cli.h"

#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/settings.h"
#include "common/version.h"
#include "log/log.h"
#include "service/cli_parse.h"
#include "service/command_server.h"
#include "service/credentials.h"
#include "sessions/vpn_profile_checker.h"

namespace service {
namespace {

// Both `options` and `group` are bound by reference and must outlive the parse of `app`.
void AddCredentialsCommand(CLI::App& app, GenerateOptions& options, std::optional<std::string>& group) {
  CLI::App* credentials = app.add_subcommand("credentials", "Manage the command channel's credentials");
  // A bare "credentials" is a parse error, so once parsing succeeds "generate" is known to have
  // been given.
  credentials->require_subcommand(1);
  CLI::App* generate = credentials->add_subcommand(
      "generate", "Create the three credential sets (listener, service, client authentication)");
  // Set before the option is added, because capture_default_str() copies the value at that moment
  // into the help.
  options.dir = common::SettingsDir();
  generate->add_option("--dir", options.dir, "Settings folder to write into")->capture_default_str();
  generate->add_option("--group", group, "Group whose members may read the client-side keys (default: kovra, when it exists)");
  // The range is checked while parsing: 0 or 36501 ends with kExitUsage before anything is
  // generated.
  generate->add_option("--days", options.days, "Validity of the certificates in days")
      ->capture_default_str()
      ->check(CLI::Range(1, 36500));
  generate->add_flag("--force", options.force, "Replace existing credentials");
}

}  // namespace

std::string SettingsHelp() {
  return "Settings (credentials): the folder $" + std::string(common::kSettingsDirVariable) + ", or " +
         common::DefaultSettingsDir() + " when it is not set (now " + common::SettingsDir() +
         "). A file PEER_MEMBERS_ONLY there holding 0 lets every account with the client key send requests "
         "(by default only root and members of the group \"kovra\"). The service's log: " +
         host::get_server_log_name() + ".";
}

int RunKovraRp(int argc, char** argv) {
  CLI::App app{"Kovra command service: runs privileged tasks for the desktop program.\n"
               "Without a subcommand it serves 127.0.0.1:5006 in the foreground until interrupted."};
  app.set_version_flag("--version", common::kVersion);
  app.footer(SettingsHelp());
  GenerateOptions options;
  std::optional<std::string> group;
  AddCredentialsCommand(app, options, group);
  std::string profile;
  CLI::App* check = app.add_subcommand(
      "check-profile", "Check an OpenVPN profile against the directive allow-list, as a connect does: prints "
                       "\"accepted\" and what the profile does, or each refused line or block and why; exit 0 "
                       "accepted, 1 refused, 2 no such file, 3 unreadable");
  check->add_option("FILE", profile, "Profile file")->required();
  // Tests whether a status is present, not its value: --help yields 0 and still returns here.
  if (std::optional<int> status = ParseCommandLine(app, argc, argv)) return *status;
  if (check->parsed()) return sessions::CheckProfileFile(profile, std::cout, std::cerr);
  if (app.got_subcommand("credentials")) {
    // Stays empty without --group, which leaves the choice of group to GenerateCredentials.
    options.group = group;
    std::string problem = GenerateCredentials(options);
    if (!problem.empty()) {
      std::cerr << "kovra-rp: " << problem << std::endl;
      return kExitFailed;
    }
    std::cout << "Credentials written to " << options.dir << std::endl;
    return 0;
  }
  return RunService();
}

}  // namespace service
