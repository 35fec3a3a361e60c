/*
 * Works out where the FIPS payload lies on each platform, turns those paths into variables for a
 * child process, and runs the openssl tool under the same variables to see whether the provider is
 * active. The path helpers feed fips_env_vars, which check_fips_env_ready calls first, so a
 * missing file stops the probe before anything is spawned. The tool's listing then passes through
 * the UTF-8 filter to a regex. That regex is compiled once and shared; paths and results are not
 * kept, so a changed payload shows at the next call.
 */
#include "sessions/fips_impl.h"

// Must stand before the include: pcre2.h maps its generic names, such as pcre2_compile, to the
// 8-bit library by this value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/platform.h"
#include "common/utf8.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "sessions/fips_env.h"
#include "tasks/command_exec.h"
#include "tasks/process.h"

namespace sessions {
namespace {

using common::PlatformFamily;

// A "fips" provider line (two blanks), any further lines of its block (four
// blanks, a key, a colon), then its status line saying active.
constexpr char kActiveProviderPattern[] = R"(^  fips\s*$(?:\n    [\w-]+:[^\n]*)*?\n    status:\s*active\b)";

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// The static's initialisation is thread-safe and runs once. A pattern that failed to compile stays
// null for the life of the process, which the caller reads as "not active".
const pcre2_code* ActiveProviderRegex() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MULTILINE lets ^ and $ match at line ends, so the provider's block may stand anywhere
    // in the listing.
    return std::unique_ptr<pcre2_code, CodeDeleter>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kActiveProviderPattern), PCRE2_ZERO_TERMINATED,
                      PCRE2_MULTILINE, &error, &offset, nullptr));
  }();
  return code.get();
}

PlatformFamily Family() { return common::CurrentPlatform(); }

char Separator() { return Family() == PlatformFamily::kWindows ? '\\' : '/'; }

// Joins path pieces with the platform's separator, adding one only where
// the piece before does not end with it.
std::string Join(std::initializer_list<std::string_view> pieces) {
  const char separator = Separator();
  std::string path;
  for (std::string_view piece : pieces) {
    // With '/', "/res/", "bin", "mac" gives "/res/bin/mac". An empty first piece adds no
    // separator, so the result stays relative.
    if (!path.empty() && path.back() != separator) path += separator;
    path += piece;
  }
  return path;
}

// The folder that holds `path`, without a trailing separator.
std::string Folder(const std::string& path) {
  const size_t at = path.find_last_of(Separator());
  if (at == std::string::npos) return "";
  // A separator at index 0 is the root and is kept: "/a" gives "/", while "/a/b" gives "/a".
  return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined counts as missing.
  return std::filesystem::is_regular_file(path, error);
}

std::string WorkingFolder() {
  std::error_code error;
  std::string folder = std::filesystem::current_path(error).string();
  return error ? std::string() : folder;
}

// The folder that holds the payload: fixed on Linux, under the resource
// folder elsewhere ("bin/mac" on macOS, "bin/win" on every other system).
std::string PayloadFolder(const std::string& res) {
  switch (Family()) {
    case PlatformFamily::kMacOS:
      return Join({res, "bin", "mac"});
    case PlatformFamily::kLinux:
      return LINUX_BIN_DIR;
    default:
      return Join({res, "bin", "win"});
  }
}

std::string ResourceFolder(const FIPSImpl& fips, const std::string& res_path) {
  return res_path.empty() ? fips._res_path() : res_path;
}

// The bytes of `text` that are well-formed UTF-8; the rest is dropped.
std::string DropInvalidUtf8(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const common::Utf8Scan scan = common::ScanUtf8(text, at);
    if (scan.valid) kept.append(text.substr(at, scan.length));
    // Moves on past invalid bytes too; the loop ends only because a scan covers at least one byte.
    at += scan.length;
  }
  return kept;
}

}  // namespace

// "  fips", "    name: x", "    status: active" on successive lines match; "status: inactive" does
// not. Another provider's status cannot stand in, because its two-blank name line does not fit the
// four-blank lines allowed between.
bool ProviderListingShowsFipsActive(std::string_view listing) {
  const pcre2_code* regex = ActiveProviderRegex();
  if (regex == nullptr) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(regex, nullptr), &pcre2_match_data_free);
  if (!match) return false;
  // No match and matching errors are both negative, so a failed match also reads as not active.
  return pcre2_match(regex, reinterpret_cast<PCRE2_SPTR>(listing.data()), listing.size(), 0, 0, match.get(),
                     nullptr) >= 0;
}

bool FIPSImpl::is_fips() const { return FipsBuild(); }

bool FIPSImpl::is_mac_fips() const { return is_fips() && Family() == PlatformFamily::kMacOS; }

std::string FIPSImpl::_res_path() const {
  if (Family() == PlatformFamily::kWindows) {
    // The installed service runs from its own folder; a development run has
    // no such folder and uses its working directory.
    std::string folder = common::GetWindowsCalls().ProgramFolder();
    if (folder.empty()) folder = WorkingFolder();
    return folder + "\\";
  }
  // The installed program's presence decides: with it the bundle's resources are used, otherwise
  // the working directory.
  if (IsRegularFile(DEFAULT_APP_EXE)) return DEFAULT_APP_RES_PATH;
  return WorkingFolder() + "/";
}

std::string FIPSImpl::_module_name() const {
  switch (Family()) {
    case PlatformFamily::kWindows:
      return "fips.dll";
    case PlatformFamily::kMacOS:
      return "fips.dylib";
    default:
      return "fips.so";
  }
}

std::string FIPSImpl::_module_dir(const std::string& res_path) const {
  return Join({PayloadFolder(ResourceFolder(*this, res_path)), "ossl-modules"});
}

std::string FIPSImpl::_openssl_cli(const std::string& res_path) const {
  // The same split as PayloadFolder's default case: a system that takes "bin/win" must also take
  // the .exe name.
  const bool exe = Family() != PlatformFamily::kMacOS && Family() != PlatformFamily::kLinux;
  return Join({PayloadFolder(ResourceFolder(*this, res_path)), exe ? "openssl.exe" : "openssl"});
}

std::string FIPSImpl::_openssl_cnf(const std::string& res_path) const {
  return Join({PayloadFolder(ResourceFolder(*this, res_path)), "openssl.cnf"});
}

std::optional<FipsEnvironment> FIPSImpl::fips_env_vars(const std::string& res_path) const {
  if (!is_fips()) return std::nullopt;
  // Resolved once and passed on non-empty, so that the module and the configuration come from the
  // same resource folder.
  const std::string res = ResourceFolder(*this, res_path);
  const std::string module_dir = _module_dir(res);
  const std::string module_path = Join({module_dir, _module_name()});
  const std::string cnf = _openssl_cnf(res);
  if (!IsRegularFile(module_path)) {
    host::LogError("FIPS: provider module not found at %s", module_path);
    return std::nullopt;
  }
  if (!IsRegularFile(cnf)) {
    host::LogError("FIPS: openssl.cnf not found at %s", cnf);
    return std::nullopt;
  }
  // OpenSSL resolves relative .include paths in the configuration against this folder.
  const std::string include = Folder(cnf);
  host::LogInfo("FIPS: OPENSSL_CONF=%s OPENSSL_MODULES=%s OPENSSL_CONF_INCLUDE=%s", cnf, module_dir, include);
  FipsEnvironment environment = {
      {"OPENSSL_CONF", cnf},
      {"OPENSSL_MODULES", module_dir},
      {"OPENSSL_CONF_INCLUDE", include},
  };
  if (Family() == PlatformFamily::kLinux) {
    // The payload's folder comes first, so its libraries win over those of the inherited path:
    // "/opt/lib" becomes "/usr/bin/KOVRA_bin:/opt/lib".
    std::string library_path = LINUX_BIN_DIR;
    const char* ours = std::getenv("LD_LIBRARY_PATH");
    // An empty value is skipped, since the loader would take the empty entry after the colon as
    // the current directory.
    if (ours != nullptr && *ours != '\0') library_path += std::string(":") + ours;
    environment.emplace_back("LD_LIBRARY_PATH", library_path);
  }
  return environment;
}

bool FIPSImpl::check_fips_env_ready(std::string_view, bool _log, const std::string& res_path) const {
  if (!is_fips()) return false;
  const std::optional<FipsEnvironment> environment = fips_env_vars(res_path);
  if (!environment) return false;
  const std::string tool = _openssl_cli(ResourceFolder(*this, res_path));
  if (!IsRegularFile(tool)) {
    host::LogError("FIPS: openssl CLI not found at %s", tool);
    return false;
  }

  tasks::CommandDescriptor probe;
  probe.env_extra.insert(environment->begin(), environment->end());
  const std::vector<std::string> argv = {tool, "list", "-providers"};
  tasks::SpawnRequest request;
  request.command = argv;
  // Without a shell, a tool path with blanks, as in the macOS bundle, stays one argument.
  request.shell = false;
  request.own_group = true;
  request.environment = tasks::BaseCommandExec::_merged_env(probe);
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = tasks::Spawn(request, error);
  if (!child) {
    host::LogWithDetails(host::LogLevel::kError, error.message(), "FIPS provider probe failed: %s",
                         error.message());
    return false;
  }
  // The exit code and the error output say nothing the listing does not.
  bool ready = false;
  try {
    const std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(*child, argv, probe_limit_);
    if (!output) return false;
    ready = ProviderListingShowsFipsActive(DropInvalidUtf8(output->out));
  } catch (const std::exception& failure) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(),
                         "FIPS provider probe failed: %s", failure.what());
    return false;
  }
  // _log silences only this line; the errors above are written regardless.
  if (_log) host::LogInfo("FIPS provider %s", ready ? "ACTIVE" : "NOT active");
  return ready;
}

// Passes no resource folder, so the probe uses the one from _res_path().
bool FIPSImpl::install_fips_lib(std::string_view _request_no, bool _log) const {
  return check_fips_env_ready(_request_no, _log);
}

}  // namespace sessions
