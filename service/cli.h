#pragma once

#include <string>

// The command lines of kovra-rp's subcommands and of kovra-ctl. Each Run
// function returns the program's exit status.

namespace service {

// kovra-rp [--version] | kovra-rp credentials generate [...]; without a
// subcommand it runs the service.
int RunKovraRp(int argc, char** argv);

// kovra-ctl VERB ...: sends one task request and prints its result number.
int RunKovraCtl(int argc, char** argv);

// The help's last lines, for both programs: where the settings and the
// service's log are.
std::string SettingsHelp();

}  // namespace service
