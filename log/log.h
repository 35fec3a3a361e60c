#pragma once

// The one logger "vpnc" of every process, the places of all log files, and
// the two link operations for log folders.
//
// Messages use printf-style "%s" placeholders, filled in order from the
// further arguments of the call ("%d" is accepted as a synonym, "%%" is a
// percent sign). A call without further arguments writes its text unchanged.
// Arguments that are below the threshold are never formatted.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "log/loglevel.h"

namespace spdlog {
class logger;
}

namespace host {

inline constexpr int64_t MAX_BYTES = 2000000;  // the log file is rotated at this size
inline constexpr int BACKUP_COUNT = 5;         // rotated copies kept
inline constexpr char kLoggerName[] = "vpnc";

// A message text together with the place that logs it. Built implicitly from
// the text at the call site, so that the record names the caller's source
// unit, function and line.
struct LogFormat {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogFormat(const S& message, std::source_location at = std::source_location::current())
      : text(message), where(at) {}

  std::string_view text;
  std::source_location where;
};

namespace log_internal {

bool IsEnabled(LogLevel level);
// Writes one record. `details` (may be empty) follows the first line of the
// record on further lines, in the file and on the console.
void Emit(LogLevel level, const LogFormat& format, const std::vector<std::string>& args,
          std::string_view details);

template <typename T>
std::string ToLogText(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else {
    return fmt::format("{}", value);
  }
}

template <typename... Args>
void Log(LogLevel level, std::string_view details, const LogFormat& format, const Args&... args) {
  if (!IsEnabled(level)) return;
  Emit(level, format, std::vector<std::string>{ToLogText(args)...}, details);
}

}  // namespace log_internal

template <typename... Args>
void LogDebug(LogFormat format, const Args&... args) {
  log_internal::Log(LogLevel::kDebug, {}, format, args...);
}
template <typename... Args>
void LogInfo(LogFormat format, const Args&... args) {
  log_internal::Log(LogLevel::kInfo, {}, format, args...);
}
template <typename... Args>
void LogWarning(LogFormat format, const Args&... args) {
  log_internal::Log(LogLevel::kWarning, {}, format, args...);
}
template <typename... Args>
void LogError(LogFormat format, const Args&... args) {
  log_internal::Log(LogLevel::kError, {}, format, args...);
}
// A record followed by the failure's description and where it was caught
// (the "error with details" kind; `level` is kError except where a caller
// reports a failure at info level on purpose).
template <typename... Args>
void LogWithDetails(LogLevel level, std::string_view details, LogFormat format, const Args&... args) {
  log_internal::Log(level, details, format, args...);
}

// The description of the exception being handled, for LogWithDetails: its
// type and its text. Call only inside a catch block.
std::string DescribeCurrentException();

// Fills "%s" placeholders in order (see the top of this file). Exposed for tests.
std::string FormatPercent(std::string_view text, const std::vector<std::string>& args);
// "void tasks::LocalExec::execute(Descriptor&, bool)" -> "execute".
std::string BareFunctionName(std::string_view pretty_name);
// "/src/service/command_server.cc" -> "command_server".
std::string ModuleName(std::string_view file_name);

// The handle of the logger "vpnc". Before init_logging it has no outputs
// but a fallback that writes warnings and errors as bare text to standard
// error; information records are lost.
std::shared_ptr<spdlog::logger> logger();

// Configures "vpnc" to write to the size-rotated file `log_fname` and to
// copy each message to standard output, threshold LOG_LEVEL. Returns the
// logger, or nullptr when the file cannot be opened (nothing is attached
// then). Each call attaches a further pair of outputs: call it once.
std::shared_ptr<spdlog::logger> init_logging(const std::string& log_fname);
std::shared_ptr<spdlog::logger> init_logging();  // the "ui" log file

// Log folder of an instance type ("ui", "server", "openvpn",
// "post_install") on the current platform. Its only side effect: on Windows
// the "Logs" folder under the system root is created when missing. Lacking
// permission for that is printed on standard output and the path returned
// all the same; any other failure throws std::filesystem::filesystem_error.
std::string get_log_folder(std::string_view instance_type);
std::string get_ui_log_name();
std::string get_server_log_name();
std::string get_openvpn_log_name();
std::string get_post_install_log_name();

// Create the "ui" and the "server" log folder when missing (one level).
// Throw std::filesystem::filesystem_error when that fails.
void audit_kovra_log_folder();
void audit_local_backend_log_folder();

// True when `path` is an existing directory whose Windows attributes carry
// the reparse-point bit.
bool is_win_link(const std::string& path);

// Makes `dst` a link to `src`; removes `file_name` when it is a link and
// leaves anything else alone. Failures never escape: each becomes one
// report, passed to `uilog` at info level when given, else printed as one
// line on standard output.
void symlink(const std::string& src, const std::string& dst, spdlog::logger* uilog = nullptr);
void remove_symlink(const std::string& file_name, spdlog::logger* uilog = nullptr);

// The working directory for a program in `program_folder`: that folder, or
// its parent when the path contains ".zip" (code inside an archive).
std::string WorkingFolderForProgram(const std::string& program_folder);
// On Windows, moves the working directory to WorkingFolderForProgram() of
// the running program; elsewhere does nothing. Called first thing by each
// program's entry point.
void MoveToProgramFolder();

}  // namespace host
