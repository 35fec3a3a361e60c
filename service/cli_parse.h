#pragma once

// What both programs' command lines share.

#include <optional>

#include <CLI/CLI.hpp>

namespace service {

inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Parses the command line. Help and version print and end with 0; a wrong
// command line prints why and ends with kExitUsage.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : kExitUsage;
  }
  return std::nullopt;
}

}  // namespace service
