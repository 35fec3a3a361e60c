#pragma once

// The desktop program's settings store: one JSON object in the settings
// file of the user's own folder, held in memory and written back whole
// after every change. Besides the program's settings it keeps the profile
// map, the OpenVPN profiles that the user imported.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace client {

// Defaults of DEFAULT_DICT.
inline constexpr bool DEFAULT_RECONNECT = true;
inline constexpr bool DEFAULT_OVERRIDE_MANUALLY_SET_DNS = true;
inline constexpr bool DEFAULT_SHOW_NOTIFICATION = true;
inline constexpr bool SHOW_CONNECTION_WINDOW = true;
inline constexpr bool PROFILES_REVERSE_SORT_FLAG = false;
inline constexpr bool DEFAULT_LEGACY_HTTPS = true;
inline constexpr bool DEFAULT_HIDE_SYS_USE_NOTIF = false;
inline constexpr bool DEFAULT_VPN_DNS_SERVER = true;
// The disconnect modes, the values of "disconnect".
inline constexpr int DISCONNECT_AUTO = 0;
inline constexpr int DISCONNECT_SOFT = 1;
inline constexpr int DISCONNECT_FORCE = 2;

// A file name of the desktop program; the store never reads it.
inline constexpr char CONF_FILE_NAME[] = "Bren.conf";
// What get_previous_ovpn_file answers when no stored profile applies.
inline constexpr char kNoStoredProfile[] = "File doesn't exist";

// The ten settings with their defaults, in the order of a new file.
extern const nlohmann::ordered_json DEFAULT_DICT;

// The folder of the settings file: on Windows the value of APPDATA, on
// every other platform the home folder (HOME, or the account's entry when
// HOME is unset or empty). Empty when no folder can be formed: APPDATA
// unset or empty on Windows, or neither HOME nor an account entry.
std::string get_conf_dir();
// get_conf_dir() joined with "BrenProf.conf" (Windows) or ".BrenProf.conf"
// by the platform's separator; empty when get_conf_dir() is.
std::string get_conf_file();

// `folder` and `name` joined by the separator of `family` ("\\" on Windows,
// "/" elsewhere), with none added when `folder` already ends in one.
std::string JoinPath(const std::string& folder, const std::string& name, common::PlatformFamily family);

// Taken around every access to the settings file, by every instance of
// every thread; re-entrant because loading may create the file.
extern std::recursive_mutex CFG_MGR_LOCK;

// One view of the settings file. The constructor fixes the path and loads
// the file, creating it from DEFAULT_DICT when it is missing. Reads answer
// from memory; every change writes the whole file back (see
// ReplaceFileAtomically: the file is owner-only and always whole).
//
// Several instances may exist; each holds its own copy and they share only
// CFG_MGR_LOCK. One instance is not thread-safe: its callers use it from
// one thread at a time. Failures never throw: they are logged once where
// the reason is known and reported by the results below.
class ConfigManager {
 public:
  ConfigManager();

  const std::string& path() const { return path_; }
  // True when the settings came from the file: read and decoded, or newly
  // created. False when there was no path, the file could not be read or
  // created, or its text was not a JSON object ("Unable to decode
  // configuration file"); the settings are then empty, reads answer the
  // defaults, and the next save writes only what was set since. There is
  // one exception: when something exists at the path but could not be read
  // (no permission, an I/O error, a folder in its place), every save of
  // this instance fails and leaves it as it is, since it may hold profiles
  // that a save would drop. Bytes of the file that are not UTF-8 are read
  // as U+FFFD (with a warning), so they cost only themselves.
  bool loaded() const { return loaded_; }

  // The live profile map, not a copy: changes to it are in memory at once
  // and reach the file with the next save. nullptr when the settings hold
  // no "profile" or one that is not a JSON object. The pointer stays valid
  // until a call adds a new top-level key.
  nlohmann::ordered_json* get_profile_list();

  // The value held for `key`, else its DEFAULT_DICT value, else null.
  nlohmann::ordered_json get_configuration(std::string_view key = "reconnect") const;

  // Stores `val` under `key` (a new key goes to the end) and saves. False
  // when the file could not be written; the value is in memory all the same.
  bool set_configuration(std::string_view key = "reconnect", nlohmann::ordered_json val = true);

  // The text of the profile stored under `profile`, or of the only stored
  // profile when the map holds exactly one; kNoStoredProfile when neither
  // applies. nullopt (logged) when the entry taken is not Base64 text of
  // UTF-8 bytes.
  std::optional<std::string> get_previous_ovpn_file(std::string_view profile = "default") const;

  // "default" when the map is empty, holds "default" or holds several
  // profiles; else the name of its only profile.
  std::string get_prev_profile_name() const;

  // The three profile edits below return false only when a save was due and
  // could not be written.

  // Removes `profile` and saves, even when the name was not stored; with
  // no or an empty map, does nothing.
  bool delete_prev_profile(std::string_view profile);
  // Moves the entry of `oldprofilename` to `newprofilename` (to the end, or
  // into the place of an entry already named so) and saves; does nothing
  // when the old name is not stored.
  bool edit_prev_profile_name(std::string_view oldprofilename, std::string_view newprofilename);
  // Stores the UTF-8 text `buf` as Base64 under `profile` (a new name goes
  // to the end) and saves. A settings "profile" that is not a JSON object
  // is replaced by a new map.
  bool set_prev_ovpn_file(std::string_view buf, std::string_view profile = "default");

 private:
  bool Load();
  std::optional<std::string> Create() const;
  bool Save() const;
  const nlohmann::ordered_json* ProfileMap() const;
  nlohmann::ordered_json* ProfileMap();
  void LogConflist() const;

  std::string path_;
  nlohmann::ordered_json settings_ = nlohmann::ordered_json::object();  // always an object
  bool loaded_ = false;
  // Something is at path_ that Load could not read; saves refuse to
  // replace it.
  bool keep_unread_file_ = false;
};

// The process's store, constructed (and the file loaded) on the first call:
// a program that never asks for it touches no settings file. Thread-safe.
ConfigManager& CFG_MGR();
// Drops the instance so that the next CFG_MGR() builds a new one. Tests
// only: no reference to the old instance may be in use.
void ResetCfgMgrForTesting();

// For the command service's start-up: loads (or creates) the settings file
// of the service's own account through CFG_MGR(). True when it was read or
// created. On failure one error line has been logged and nothing else
// happens: the service does not need the store for its own work. Never
// throws.
bool LoadServiceSettingsStore() noexcept;

}  // namespace client
