#pragma once

// The session files: the profile and the credentials that OpenVPN reads,
// kept in a directory that only root can enter, a pair of their own for
// each session, removed when its OpenVPN ends.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The bytes that a session file holds for `text`: the text as the platform
// writes text files (on Windows every LF as CR LF). What the profile check
// must see, since it is what OpenVPN will read.
std::string SessionFileText(std::string_view text);

// The pair of files that one OpenVPN reads.
struct SessionFileNames {
  uint64_t session = 0;  // never 0
  std::string profile;
  std::optional<std::string> credentials;  // absent when the connect gave none
  bool operator==(const SessionFileNames&) const = default;
};

// The owner of the session files; one per process.
//
// Each accepted connect gets a pair of its own, under fresh random names,
// created exclusively and owner-only, written once and handed to that one
// OpenVPN; nothing ever writes them again. Its exit watcher empties and
// removes exactly that pair. So a later connect, refused or not, can never
// change what a running OpenVPN reads (its profile, or its credentials on
// a reconnect).
//
// Thread-safe: the request thread makes pairs while exit watchers remove
// theirs, so every operation holds mutex_.
class VPNCfgMgr : public common::Singleton<VPNCfgMgr> {
 public:
  // Makes the directory and removes leftovers of earlier runs; nothing
  // when ready already. A directory that cannot be established is logged
  // and leaves the manager not ready (see get_secure_dir_error). A probe
  // file that cannot be created throws std::system_error and leaves it not
  // ready.
  void initialize();
  bool is_ready() const;
  // Why the last initialize could not establish the directory.
  std::optional<std::string> get_secure_dir_error() const;

  // Writes a new pair: the profile, and the credentials when given (an
  // empty text gives an empty file; nullopt gives no file at all). Throws
  // std::system_error when a file cannot be made or written; whatever was
  // made is removed again. Logs and gives nullopt when not ready.
  std::optional<SessionFileNames> set_ovpn_content(std::string_view cfg_content,
                                                   std::optional<std::string_view> credential_content);
  // Empties and removes the pair of `session`; nothing for a session it
  // does not know (already removed, or 0). The log line says that OpenVPN
  // has ended, or `why` the pair goes when no OpenVPN ran with it.
  void cleanup_session_files(uint64_t session, std::string_view why = {});
  // Removes every pair. The manager stays ready.
  void destroy();
  // The pairs that exist now.
  std::vector<SessionFileNames> session_files() const;

 private:
  friend class common::Singleton<VPNCfgMgr>;
  VPNCfgMgr() = default;

  mutable std::mutex mutex_;
  bool _initialized = false;                 // guarded by mutex_
  std::optional<std::string> _secure_dir;     // guarded by mutex_
  std::optional<std::string> _secure_dir_error;  // guarded by mutex_
  std::string _folder;                       // where pairs are made; guarded by mutex_
  uint64_t _last_session = 0;                 // guarded by mutex_
  std::map<uint64_t, SessionFileNames> _sessions;  // guarded by mutex_
};

}  // namespace sessions
