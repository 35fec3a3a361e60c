#pragma once

// The session files: the profile and the credentials that OpenVPN reads,
// kept in a directory that only root can enter, created once per run,
// filled for a connection and emptied after it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/classes.h"

namespace sessions {

// The secure configuration directory cannot be established.
class SecureConfigDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure the secure configuration directory exists as root's own
// (0700, uid 0, no group or other write bit) and returns its path; nullopt
// on Windows, where the session files go to the service account's
// temporary folder. Throws SecureConfigDirError.
std::optional<std::string> _ensure_secure_config_dir();
// The checks of _ensure_secure_config_dir on a given directory path.
std::string EnsureSecureConfigDir(const std::string& dir);

// Removes every path that matches the shell-style `pattern` with unlink(2)
// (a link is removed, never what it points to). A missing file is no
// failure; others are logged and the loop goes on.
void _safe_unlink_glob(const std::string& pattern);

// Removes session files that earlier releases left in /tmp (not on
// Windows).
void _sweep_legacy_tmp_files();

// The owner of the session files; one per process.
//
// Thread-safe: the request thread fills the files while an exit watcher
// may empty them on its own thread, so every operation holds mutex_.
class VPNCfgMgr : public common::Singleton<VPNCfgMgr> {
 public:
  using FileNames = std::pair<std::optional<std::string>, std::optional<std::string>>;

  // Makes the directory and the two empty files, removing leftovers of
  // earlier runs; nothing when ready already. A directory that cannot be
  // established is logged and leaves the manager not ready (see
  // get_secure_dir_error). A file that cannot be created throws
  // std::system_error and leaves it not ready.
  void initialize();
  bool is_ready() const;
  // Why the last initialize could not establish the directory.
  std::optional<std::string> get_secure_dir_error() const;

  // Writes the profile, and the credentials when given (else that file
  // keeps what it held). Throws std::system_error when a file cannot be
  // written. Logs and does nothing when not ready.
  void set_ovpn_content(std::string_view cfg_content, std::optional<std::string_view> credential_content);
  // (profile file, credentials file); the credentials file is absent when
  // the last set_ovpn_content gave none, both when not ready.
  FileNames get_ovpn_cfg_file_names() const;
  // Counts the fills: each set_ovpn_content that wrote the files gives the
  // next number. An exit watcher keeps the number of its own session.
  uint64_t content_generation() const;
  // Empties both files in place (recreating a missing one, empty, 0600).
  void cleanup_current_files();
  // cleanup_current_files, but only when no fill came after `generation`:
  // the files of a newer session are kept. False when they were kept.
  bool cleanup_files_of(uint64_t generation);
  // Removes both files. The manager stays ready with the same names.
  void destroy();

 private:
  friend class common::Singleton<VPNCfgMgr>;
  VPNCfgMgr() = default;
  void CleanupLocked();  // mutex_ held

  mutable std::mutex mutex_;
  bool _initialized = false;                          // guarded by mutex_
  std::optional<std::string> _ovpn_filename;          // guarded by mutex_
  std::optional<std::string> _credential_filename;    // guarded by mutex_
  std::optional<std::string> _credential_content{""};  // guarded by mutex_
  std::optional<std::string> _secure_dir;             // guarded by mutex_
  std::optional<std::string> _secure_dir_error;       // guarded by mutex_
  uint64_t _generation = 0;                           // guarded by mutex_
};

}  // namespace sessions
