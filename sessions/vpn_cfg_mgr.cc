#include "sessions/vpn_cfg_mgr.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/constants.h"
#include "common/platform.h"
#include "common/unique_file.h"
#include "log/log.h"
#include "sessions/session_file_ops.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;
using common::PlatformFamily;

bool OnWindows() { return common::CurrentPlatform() == PlatformFamily::kWindows; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Where the session files go when there is no secure directory (Windows):
// the service account's temporary folder, which users cannot write.
std::string SystemTemporaryFolder() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  return error ? "." : folder.string();
}

// The text as the platform writes text files: on Windows every LF as CR LF.
std::string AsPlatformText(std::string_view text) {
  if (!OnWindows()) return std::string(text);
  std::string converted;
  converted.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

// Makes a new session file holding `content`: exclusively, owner-only
// from its first instant, under a fresh random name. Its path. Throws
// std::system_error (the file is then removed again).
std::string WriteNewSessionFile(const std::string& folder, const char* prefix, std::string_view content) {
  auto [path, fd] = common::CreateUniqueFile(folder, prefix);
  try {
    if (OnWindows()) {
      common::WriteAll(fd.get(), AsPlatformText(content), path);
    } else {
      common::WriteAll(fd.get(), content, path);
    }
  } catch (...) {
    RemoveFile(path);
    throw;
  }
  // 0600 already; set again so that nothing inherited can have widened it.
  if (!common::MakeOwnerOnly(fd.get())) host::LogWarning("Failed to chmod 0600 on %s: %s", path, ErrorText(errno));
  return path;
}

// Creates an empty session file; its path. Throws std::system_error.
std::string CreateSessionFile(const std::string& folder, const char* prefix) {
  auto [path, fd] = common::CreateUniqueFile(folder, prefix);
  fd.reset();
  return path;
}

std::string FolderOf(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

std::optional<std::string> _ensure_secure_config_dir() {
  if (OnWindows()) return std::nullopt;
  return EnsureSecureConfigDir(common::CurrentPlatform() == PlatformFamily::kMacOS ? common::SECURE_CONFIG_DIR_DARWIN
                                                                                  : common::SECURE_CONFIG_DIR_POSIX);
}

std::string EnsureSecureConfigDir(const std::string& dir) {
  EstablishSecureDir(dir);
  return dir;
}

void _safe_unlink_glob(const std::string& pattern) { RemoveMatchingFiles(pattern); }

void _sweep_legacy_tmp_files() {
  if (OnWindows()) return;
  for (const char* prefix : {common::OVPN_TEMPLATE, common::AUTH_FILE_TEMPLATE}) {
    _safe_unlink_glob(fmt::format("/tmp/{}*", prefix));
  }
}

void VPNCfgMgr::initialize() {
  std::lock_guard lock(mutex_);
  if (_initialized) return;
  try {
    _secure_dir = _ensure_secure_config_dir();
  } catch (const SecureConfigDirError& error) {
    _secure_dir_error = error.what();
    host::LogError("SECURITY: refusing to initialize VPN config manager: %s", error.what());
    return;
  }
  _sweep_legacy_tmp_files();
  const std::string folder = _secure_dir.value_or(SystemTemporaryFolder());
  // A probe pair shows where session files are made; removing by prefix
  // there takes the probes and every leftover of a crashed run with them.
  const std::string probe_profile = CreateSessionFile(folder, common::OVPN_TEMPLATE);
  const std::string probe_credentials = CreateSessionFile(folder, common::AUTH_FILE_TEMPLATE);
  // What a run that died left (a pair written for an OpenVPN that never
  // started, or whose service was killed under it, and that OpenVPN's
  // management socket) goes with the probes, one line each: the names
  // only, never what they held.
  std::vector<std::string> removed = RemoveMatchingFiles(FolderOf(probe_credentials) + "/" +
                                                         common::AUTH_FILE_TEMPLATE + "*");
  std::vector<std::string> profiles = RemoveMatchingFiles(FolderOf(probe_profile) + "/" + common::OVPN_TEMPLATE + "*");
  removed.insert(removed.end(), profiles.begin(), profiles.end());
  for (const std::string& path : removed) {
    if (path == probe_profile || path == probe_credentials) continue;
    host::LogInfo("Removed a session file that an earlier run left: %s", path);
  }
  host::LogInfo("Ovpn configuration manager cleanup complete initialization started");
  _folder = FolderOf(probe_profile);
  host::LogInfo("Ovpn configuration manager initialization complete");
  _initialized = true;
}

bool VPNCfgMgr::is_ready() const {
  std::lock_guard lock(mutex_);
  return _initialized;
}

std::optional<std::string> VPNCfgMgr::get_secure_dir_error() const {
  std::lock_guard lock(mutex_);
  return _secure_dir_error;
}

std::string SessionFileText(std::string_view text) { return AsPlatformText(text); }

std::optional<SessionFileNames> VPNCfgMgr::set_ovpn_content(std::string_view cfg_content,
                                                            std::optional<std::string_view> credential_content) {
  std::lock_guard lock(mutex_);
  if (!_initialized) {
    host::LogError("Attempted to set cfg file without initializing");
    return std::nullopt;
  }
  SessionFileNames names;
  // Removes what was made if a later step throws: no half pair, and no
  // credentials, may stay behind.
  struct Undo {
    SessionFileNames* names;
    ~Undo() {
      if (names == nullptr) return;
      if (!names->profile.empty()) RemoveFile(names->profile);
      if (names->credentials) RemoveFile(*names->credentials);
    }
  } undo{&names};
  names.profile = WriteNewSessionFile(_folder, common::OVPN_TEMPLATE, cfg_content);
  if (credential_content) {
    names.credentials = WriteNewSessionFile(_folder, common::AUTH_FILE_TEMPLATE, *credential_content);
  }
  names.session = ++_last_session;
  _sessions.emplace(names.session, names);
  undo.names = nullptr;
  return names;
}

void VPNCfgMgr::cleanup_session_files(uint64_t session, std::string_view why) {
  std::lock_guard lock(mutex_);
  auto it = _sessions.find(session);
  if (it == _sessions.end()) return;
  const SessionFileNames& names = it->second;
  for (const std::string* path : {&names.profile, names.credentials ? &*names.credentials : nullptr}) {
    if (path == nullptr) continue;
    // Emptied before the name goes, so that whoever still holds it open
    // reads nothing more; never through a link, which is only removed.
    if (std::error_code error = EmptyAndRemoveFile(*path)) {
      host::LogWarning("cleanup_current_files: %s: %s", *path, error.message());
    }
  }
  _sessions.erase(it);
  if (why.empty()) {
    host::LogInfo("Cleared ovpn config/credential files after disconnect");
  } else {
    host::LogInfo("Cleared ovpn config/credential files: %s", why);
  }
}

void VPNCfgMgr::destroy() {
  std::lock_guard lock(mutex_);
  if (!_initialized) return;
  for (const auto& [session, names] : _sessions) {
    for (const std::string* path : {&names.profile, names.credentials ? &*names.credentials : nullptr}) {
      if (path == nullptr) continue;
      if (std::error_code error = RemoveFile(*path)) host::LogWarning("destroy: %s: %s", *path, error.message());
    }
  }
  _sessions.clear();
  host::LogInfo("Cleaned up ovpn cfg");
}

std::vector<SessionFileNames> VPNCfgMgr::session_files() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionFileNames> all;
  for (const auto& entry : _sessions) all.push_back(entry.second);
  return all;
}

}  // namespace sessions
