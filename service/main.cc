// kovra-rp: the command service. Without arguments it runs the service in
// the foreground until SIGINT.

#include <CLI/CLI.hpp>

#include "common/version.h"
#include "service/command_server.h"

int main(int argc, char** argv) {
  CLI::App app{"Kovra command service: runs privileged tasks for the desktop program"};
  app.set_version_flag("--version", common::kVersion);
  CLI11_PARSE(app, argc, argv);
  return service::RunService();
}
