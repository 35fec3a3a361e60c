#include "log/log.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "common/ascii_text.h"
#include "common/platform.h"
#include "common/windows_calls.h"
#include "log/log_sinks.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace host {
namespace {

namespace fs = std::filesystem;
using common::PlatformFamily;

spdlog::level::level_enum ToSpdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return spdlog::level::debug;
    case LogLevel::kInfo: return spdlog::level::info;
    case LogLevel::kWarning: return spdlog::level::warn;
    case LogLevel::kError: return spdlog::level::err;
  }
  return spdlog::level::err;
}

struct LoggerState {
  std::shared_ptr<LogFanout> fanout = std::make_shared<LogFanout>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(kLoggerName, fanout);
};

// Never destroyed: waiter threads may still log while the process runs its
// static destructors at exit, and a destroyed logger would crash them.
LoggerState& State() {
  static LoggerState* state = [] {
    auto* created = new LoggerState;
    // Until init_logging only warnings and errors pass, and the fan-out
    // sends them to standard error.
    created->logger->set_level(spdlog::level::warn);
    return created;
  }();
  return *state;
}

bool IsWindows() { return common::CurrentPlatform() == PlatformFamily::kWindows; }

// An environment value; empty when unset. Windows does not tell "AppData"
// from "APPDATA", so for the Windows branch a differently cased entry
// counts as well (an exact match wins).
std::string GetEnv(const char* name) {
  if (const char* value = std::getenv(name)) return value;
  if (!IsWindows()) return {};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals != std::string_view::npos && common::EqualsIgnoreCase(text.substr(0, equals), name)) {
      return std::string(text.substr(equals + 1));
    }
  }
  return {};
}

// "~": HOME, or the account's entry when HOME is not set.
std::string HomeFolder() {
  std::string home = GetEnv("HOME");
  if (!home.empty()) return home;
#if !defined(_WIN32)
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
#endif
  return {};
}

bool IsPermissionError(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// Creates the "Logs" folder under the Windows system root when it is
// missing. Lacking permission is printed and ignored (the path is still
// returned, so the caller fails later at the file, where it can tell);
// any other failure reaches the caller.
void EnsureWindowsLogsFolder(const std::string& logs) {
  std::error_code error;
  if (fs::exists(logs, error)) return;
  error.clear();
  fs::create_directory(logs, error);
  if (!error) return;
  fs::filesystem_error failure("cannot create directory", logs, error);
  if (!IsPermissionError(error)) throw failure;
  std::printf("%s\n", failure.what());
  std::fflush(stdout);
}

std::string LogFileName(std::string_view instance_type, const char* file_name) {
  return get_log_folder(instance_type) + (IsWindows() ? "\\" : "/") + file_name;
}

void CreateFolderWhenMissing(const std::string& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) fs::create_directory(folder);
}

// A report of the link operations: to `uilog` at info level when given,
// else one line on standard output. `where` names the public operation
// (symlink, remove_symlink) in the record rather than this helper.
void Report(spdlog::logger* uilog, const std::string& text, const std::source_location& where) {
  if (uilog == nullptr) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return;
  }
  try {
    const std::string module = ModuleName(where.file_name());
    const std::string function = BareFunctionName(where.function_name());
    uilog->log(spdlog::source_loc{module.c_str(), static_cast<int>(where.line()), function.c_str()},
               spdlog::level::info, spdlog::string_view_t(text));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging error: %s\n", e.what());
  }
}

void ReportUnlinkFailure(spdlog::logger* uilog, const std::string& path, const std::error_code& error,
                         const std::source_location& where) {
  if (IsPermissionError(error)) {
    Report(uilog, fmt::format("no permission unlink {}", path), where);
  } else {
    Report(uilog, fmt::format("Failed to unlink {}: {}", path, error.message()), where);
  }
}

void ReportSymlinkFailure(spdlog::logger* uilog, const std::string& src, const std::string& dst,
                          const std::error_code& error, const std::source_location& where) {
  if (IsPermissionError(error) || error == std::errc::not_supported ||
      error == std::errc::function_not_supported) {
    Report(uilog, fmt::format("no permission symlink({} {})", src, dst), where);
  } else {
    Report(uilog, fmt::format("Failed symlink({} {}): {}", src, dst, error.message()), where);
  }
}

void WindowsSymlink(const std::string& src, const std::string& dst, spdlog::logger* uilog,
                    const std::source_location& where) {
  std::error_code error;
  if (!fs::is_directory(src, error)) return;
  // The folder names come from a request, so the link is made by a direct
  // call rather than by a "mklink" line for the command interpreter, where
  // a quote in a name could start a second command. The command text is
  // still logged, in the form an operator would type it.
  if (uilog != nullptr) Report(uilog, fmt::format("mklink /D \"{}\" \"{}\"", dst, src), where);
  error = common::GetWindowsCalls().CreateDirectoryLink(src, dst);
  if (error) ReportSymlinkFailure(uilog, src, dst, error, where);
}

void PosixSymlink(const std::string& src, const std::string& dst, spdlog::logger* uilog,
                  const std::source_location& where) {
  std::error_code error;
  fs::create_symlink(src, dst, error);
  if (error) ReportSymlinkFailure(uilog, src, dst, error, where);
}

// Strips a trailing " [with T = ...]" that GCC adds to template functions.
std::string_view StripTemplateClause(std::string_view name) {
  if (name.empty() || name.back() != ']') return name;
  size_t clause = name.rfind(" [with ");
  return clause == std::string_view::npos ? name : name.substr(0, clause);
}

// Finds the '(' that matches the ')' at `close`, or npos.
size_t MatchingOpen(std::string_view text, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (text[i] == ')') ++depth;
    if (text[i] == '(' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Drops the parameter list and what follows it ("(int) const").
std::string_view StripParameters(std::string_view name) {
  size_t close = name.rfind(')');
  if (close == std::string_view::npos) return name;
  size_t open = MatchingOpen(name, close);
  return open == std::string_view::npos ? name : name.substr(0, open);
}

// Drops trailing template arguments: "ns::Run<std::vector<int> >" -> "ns::Run".
std::string_view StripTemplateArguments(std::string_view name) {
  if (name.empty() || name.back() != '>') return name;
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>') ++depth;
    if (name[i] == '<' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

}  // namespace

// --- Records ---------------------------------------------------------------

namespace log_internal {

bool IsEnabled(LogLevel level) { return State().logger->should_log(ToSpdlogLevel(level)); }

void Emit(LogLevel level, const LogFormat& format, const std::vector<std::string>& args,
          std::string_view details) {
  spdlog::logger& log = *State().logger;
  const spdlog::level::level_enum spd_level = ToSpdlogLevel(level);
  if (!log.should_log(spd_level)) return;
  try {
    const std::string message = FormatPercent(format.text, args);
    const std::string module = ModuleName(format.where.file_name());
    const std::string function = BareFunctionName(format.where.function_name());
    ScopedRecordDetails scoped_details(details);
    log.log(spdlog::source_loc{module.c_str(), static_cast<int>(format.where.line()), function.c_str()},
            spd_level, spdlog::string_view_t(message));
  } catch (const std::exception& e) {
    // The logger reports its outputs' failures itself; this is for what
    // escapes it (memory). Logging must never end the caller.
    std::fprintf(stderr, "Logging error: %s\n", e.what());
  }
}

}  // namespace log_internal

std::string DescribeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return {};
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type != nullptr ? type->name() : "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) name = demangled.get();
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

std::string FormatPercent(std::string_view text, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16 * args.size());
  size_t next_arg = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char following = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '%' && following == '%') {
      out.push_back('%');
      ++i;
    } else if (c == '%' && (following == 's' || following == 'd') && next_arg < args.size()) {
      out += args[next_arg++];
      ++i;
    } else {
      // An unknown conversion, or a placeholder beyond the arguments,
      // stays as written: a message with a mistake is still worth reading.
      out.push_back(c);
    }
  }
  return out;
}

std::string BareFunctionName(std::string_view pretty_name) {
  std::string_view name = StripTemplateClause(pretty_name);
  // A lambda is named after the function that holds it:
  // "tasks::Foo()::<lambda()>" -> "tasks::Foo()".
  if (size_t lambda = name.find("::<lambda"); lambda != std::string_view::npos) {
    name = name.substr(0, lambda);
  }
  name = StripParameters(name);
  // Operators contain characters (<, (, space) that the steps below would
  // take for syntax, so they are cut out whole.
  if (size_t op = name.rfind("operator"); op != std::string_view::npos &&
                                          (op == 0 || name[op - 1] == ':' || name[op - 1] == ' ')) {
    return std::string(name.substr(op));
  }
  name = StripTemplateArguments(name);
  size_t start = 0;
  if (size_t scope = name.rfind("::"); scope != std::string_view::npos) start = scope + 2;
  if (size_t blank = name.rfind(' '); blank != std::string_view::npos && blank + 1 > start) {
    start = blank + 1;
  }
  // A pointer or reference return type sticks to the name: "char* f()".
  while (start < name.size() && (name[start] == '*' || name[start] == '&')) ++start;
  return std::string(name.substr(start));
}

std::string ModuleName(std::string_view file_name) {
  size_t slash = file_name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return std::string(base);
}

std::shared_ptr<spdlog::logger> logger() { return State().logger; }

LogFanout& LoggerOutputs() { return *State().fanout; }

// --- Set-up ----------------------------------------------------------------

std::shared_ptr<spdlog::logger> init_logging(const std::string& log_fname) {
  // A link planted at the log's path would make a root service write
  // wherever the link points; the file is made anew instead.
  remove_symlink(log_fname);
  const std::shared_ptr<spdlog::logger>& log = State().logger;

  std::error_code error;
  std::shared_ptr<RotatingFileSink> file = RotatingFileSink::Open(log_fname, MAX_BYTES, BACKUP_COUNT, error);
  if (file == nullptr) {
    // With no outputs yet this goes to standard error only.
    LogWarning("Cannot open log file %s: %s", log_fname, error.message());
    return nullptr;
  }
  try {
    const std::string process_info = GetEnv("PROCESS_INFO");
    std::string suffix = process_info.empty() ? "" : "[" + process_info + "]";
    file->set_formatter(std::make_unique<FileRecordFormatter>(std::move(suffix), IsWindows() ? "\r\n" : "\n"));
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(std::make_unique<ConsoleFormatter>());
    console->set_level(ToSpdlogLevel(LOG_LEVEL));
    // The file keeps the threshold too, so that debug records stay out of
    // both outputs even while a test's capture lowers the logger's.
    file->set_level(ToSpdlogLevel(LOG_LEVEL));
    // Each record reaches the console first, then the file.
    LoggerOutputs().Add(console);
    LoggerOutputs().Add(file);
    log->set_level(ToSpdlogLevel(LOG_LEVEL));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Logging error: %s\n", e.what());
    return nullptr;
  }
  return log;
}

namespace {
// Fixed when the unit loads: a later change of HOME or AppData does not
// move the desktop client's log.
const std::string kDefaultLogName = get_ui_log_name();
}  // namespace

std::shared_ptr<spdlog::logger> init_logging() { return init_logging(kDefaultLogName); }

// --- Places ----------------------------------------------------------------

std::string get_log_folder(std::string_view instance_type) {
  const bool ui = instance_type == "ui";
  const std::string folder = ui ? "BrenvikVPNC" : "BrenvikVPNS";
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kWindows: {
      if (ui) return GetEnv("AppData") + "\\" + folder;
      const std::string logs = GetEnv("systemroot") + "\\Logs";
      EnsureWindowsLogsFolder(logs);
      return logs + "\\" + folder;
    }
    case PlatformFamily::kMacOS:
      if (ui) return HomeFolder() + "/Library/Logs/" + folder;
      break;
    case PlatformFamily::kLinux:
      if (ui) return HomeFolder() + "/." + folder;
      break;
    case PlatformFamily::kBsd:
    case PlatformFamily::kOther:
      break;
  }
  return "/var/log/" + folder;
}

std::string get_ui_log_name() { return LogFileName("ui", "commandlog.log"); }
std::string get_server_log_name() { return LogFileName("server", "server.log"); }
std::string get_openvpn_log_name() { return LogFileName("openvpn", "bnkopenvpn.log"); }
std::string get_post_install_log_name() { return LogFileName("post_install", "post_install.log"); }

void audit_kovra_log_folder() { CreateFolderWhenMissing(get_log_folder("ui")); }
void audit_local_backend_log_folder() { CreateFolderWhenMissing(get_log_folder("server")); }

// --- Links -----------------------------------------------------------------

bool is_win_link(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return false;
  std::optional<uint32_t> attributes = common::GetWindowsCalls().FileAttributes(path);
  return attributes.has_value() && (*attributes & common::kFileAttributeReparsePoint) != 0;
}

void symlink(const std::string& src, const std::string& dst, spdlog::logger* uilog) {
  const std::source_location here = std::source_location::current();
  if (IsWindows()) {
    WindowsSymlink(src, dst, uilog, here);
  } else {
    PosixSymlink(src, dst, uilog, here);
  }
}

void remove_symlink(const std::string& file_name, spdlog::logger* uilog) {
  std::error_code error;
  if (IsWindows()) {
    if (!is_win_link(file_name)) return;
    error = common::GetWindowsCalls().RemoveDirectoryLink(file_name);
  } else {
    if (!fs::is_symlink(fs::symlink_status(file_name, error))) return;
    fs::remove(file_name, error);
  }
  if (error) ReportUnlinkFailure(uilog, file_name, error, std::source_location::current());
}

// --- Working folder --------------------------------------------------------

std::string WorkingFolderForProgram(const std::string& program_folder) {
  if (program_folder.find(".zip") == std::string::npos) return program_folder;
  std::string_view folder(program_folder);
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  size_t slash = folder.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  // Keep the root's own separator: the parent of "C:\app.zip" is "C:\".
  bool is_root = slash == 0 || (slash == 2 && folder[1] == ':');
  return std::string(folder.substr(0, is_root ? slash + 1 : slash));
}

void MoveToProgramFolder() {
  if (!IsWindows()) return;
  const std::string program_folder = common::GetWindowsCalls().ProgramFolder();
  if (program_folder.empty()) {
    LogWarning("Cannot find the program's folder; the working directory stays");
    return;
  }
  const std::string target = WorkingFolderForProgram(program_folder);
  std::error_code error;
  // The folder is UTF-8: on Windows a path made from a plain std::string
  // would be decoded in the ANSI code page, and a folder with non-ASCII
  // characters would not be found.
  fs::current_path(fs::path(std::u8string(target.begin(), target.end())), error);
  if (error) LogWarning("Cannot change the working directory to %s: %s", target, error.message());
}

}  // namespace host
