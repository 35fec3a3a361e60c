#include "client/config_manager.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "client/file_system.h"
#include "client/json_line.h"
#include "client/text_codecs.h"
#include "common/platform.h"
#include "log/log.h"

namespace client {

using nlohmann::ordered_json;

const ordered_json DEFAULT_DICT = {
    {"reconnect", DEFAULT_RECONNECT},
    {"profile", ordered_json::object()},
    {"disconnect", DISCONNECT_AUTO},
    {"override_manual_dns", DEFAULT_OVERRIDE_MANUALLY_SET_DNS},
    {"show_notification", DEFAULT_SHOW_NOTIFICATION},
    {"show_connection_window", SHOW_CONNECTION_WINDOW},
    {"profiles_reverse_sort_flag", PROFILES_REVERSE_SORT_FLAG},
    {"allow_legacy_https", DEFAULT_LEGACY_HTTPS},
    {"hide_sys_use_notif", DEFAULT_HIDE_SYS_USE_NOTIF},
    {"check_reachability", DEFAULT_VPN_DNS_SERVER},
};

std::recursive_mutex CFG_MGR_LOCK;

namespace {

constexpr char kProfileKey[] = "profile";

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "~" expanded: HOME without its trailing slashes ("/" when only slashes
// were there), or the account's home folder when HOME is unset or empty.
std::string HomeFolder() {
  std::string folder = EnvOrEmpty("HOME");
  if (folder.empty()) return AccountHomeFolder();
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder.empty() ? "/" : folder;
}

// The settings as a JSON object, or nullopt (logged) for any other text.
std::optional<ordered_json> DecodeSettings(const std::string& text, const std::string& path) {
  std::string reason;
  try {
    ordered_json parsed = ordered_json::parse(text);
    if (parsed.is_object()) return parsed;
    reason = std::string("the text is a JSON ") + parsed.type_name() + ", not an object";
  } catch (const ordered_json::exception& error) {
    reason = error.what();
  }
  host::LogWithDetails(host::LogLevel::kError, path + ": " + reason, "Unable to decode configuration file");
  return std::nullopt;
}

// The settings for a debug line: the profile map shows its names only,
// never a stored profile.
std::string SettingsForLog(const ordered_json& settings) {
  ordered_json shown = ordered_json::object();
  for (const auto& [key, value] : settings.items()) {
    if (key != kProfileKey) {
      shown[key] = value;
    } else if (value.is_object()) {
      ordered_json names = ordered_json::array();
      for (const auto& entry : value.items()) names.push_back(entry.key());
      shown[key] = std::move(names);
    } else {
      shown[key] = nullptr;  // not a map: whatever it holds stays out of the log
    }
  }
  return ToJsonLine(shown);
}

// The text of one stored profile, or nullopt (logged) when it is not Base64
// of UTF-8 bytes. The entry's content never reaches the log.
std::optional<std::string> DecodeStoredProfile(const std::string& name, const ordered_json& stored) {
  if (!stored.is_string()) {
    host::LogError("Stored profile %s is not text", name);
    return std::nullopt;
  }
  std::optional<std::string> bytes = Base64Decode(stored.get_ref<const std::string&>());
  if (!bytes) {
    host::LogError("Stored profile %s is not Base64", name);
    return std::nullopt;
  }
  if (!IsValidUtf8(*bytes)) {
    host::LogError("Stored profile %s is not UTF-8 text", name);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name, common::PlatformFamily family) {
  const bool windows = family == common::PlatformFamily::kWindows;
  const bool ends_with_separator =
      !folder.empty() && (folder.back() == '/' || (windows && folder.back() == '\\'));
  return ends_with_separator ? folder + name : folder + (windows ? "\\" : "/") + name;
}

std::string get_conf_dir() {
  if (common::CurrentPlatform() == common::PlatformFamily::kWindows) return EnvOrEmpty("APPDATA");
  return HomeFolder();
}

std::string get_conf_file() {
  const std::string folder = get_conf_dir();
  if (folder.empty()) return "";
  const common::PlatformFamily family = common::CurrentPlatform();
  return JoinPath(folder, family == common::PlatformFamily::kWindows ? "BrenProf.conf" : ".BrenProf.conf",
                  family);
}

ConfigManager::ConfigManager() : path_(get_conf_file()) { loaded_ = Load(); }

bool ConfigManager::Load() {
  if (path_.empty()) {
    host::LogError("No folder for the settings file: %s is not set",
                   common::CurrentPlatform() == common::PlatformFamily::kWindows ? "APPDATA" : "HOME");
    return false;
  }
  std::optional<std::string> text;
  {
    std::lock_guard<std::recursive_mutex> lock(CFG_MGR_LOCK);
    if (PathExists(path_)) {
      text = ReadWholeFile(path_);
      // The settings stay empty, so a save would replace the file with
      // only what is set from now on, and every stored profile would go.
      keep_unread_file_ = !text;
    } else {
      text = Create();
    }
  }
  if (!text) return false;
  // Decoding needs no lock: only file access is serialised.
  if (!IsValidUtf8(*text)) {
    // Read the bad bytes as U+FFFD rather than reject the file: rejecting it
    // would let the next save drop every stored profile along with them.
    host::LogWarning("Settings file %s is not valid UTF-8; bad bytes are read as U+FFFD", path_);
    *text = DecodeUtf8Lossy(*text);
  }
  std::optional<ordered_json> decoded = DecodeSettings(*text, path_);
  if (!decoded) return false;
  settings_ = std::move(*decoded);
  auto profile = settings_.find(kProfileKey);
  if (profile != settings_.end() && !profile->is_object()) {
    host::LogWarning("Settings file %s: \"profile\" is a JSON %s; no stored profile is read from it", path_,
                     profile->type_name());
  }
  return true;
}

std::optional<std::string> ConfigManager::Create() const {
  std::string text = ToJsonLine(DEFAULT_DICT);
  std::lock_guard<std::recursive_mutex> lock(CFG_MGR_LOCK);
  if (!ReplaceFileAtomically(path_, text)) return std::nullopt;
  return text;
}

bool ConfigManager::Save() const {
  const std::string text = ToJsonLine(settings_);
  if (path_.empty()) {
    host::LogError("Cannot save the settings: there is no settings file path");
    return false;
  }
  if (keep_unread_file_) {
    host::LogError("Cannot replace %s: it exists but could not be read, so it is kept as it is", path_);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(CFG_MGR_LOCK);
  return ReplaceFileAtomically(path_, text);
}

const ordered_json* ConfigManager::ProfileMap() const {
  auto found = settings_.find(kProfileKey);
  return found != settings_.end() && found->is_object() ? &*found : nullptr;
}

ordered_json* ConfigManager::ProfileMap() {
  auto found = settings_.find(kProfileKey);
  return found != settings_.end() && found->is_object() ? &*found : nullptr;
}

void ConfigManager::LogConflist() const { host::LogDebug("Conflist %s", SettingsForLog(settings_)); }

ordered_json* ConfigManager::get_profile_list() { return ProfileMap(); }

ordered_json ConfigManager::get_configuration(std::string_view key) const {
  const std::string name(key);
  if (auto found = settings_.find(name); found != settings_.end()) return *found;
  if (auto fallback = DEFAULT_DICT.find(name); fallback != DEFAULT_DICT.end()) return *fallback;
  return nullptr;
}

bool ConfigManager::set_configuration(std::string_view key, ordered_json val) {
  settings_[std::string(key)] = std::move(val);
  LogConflist();
  return Save();
}

std::optional<std::string> ConfigManager::get_previous_ovpn_file(std::string_view profile) const {
  const ordered_json* map = ProfileMap();
  if (map == nullptr || map->empty()) return kNoStoredProfile;
  auto entry = map->find(std::string(profile));
  if (entry == map->end()) {
    // A lone profile answers for any name.
    if (map->size() != 1) return kNoStoredProfile;
    entry = map->begin();
  }
  return DecodeStoredProfile(entry.key(), *entry);
}

std::string ConfigManager::get_prev_profile_name() const {
  const ordered_json* map = ProfileMap();
  if (map == nullptr || map->empty() || map->contains("default") || map->size() != 1) return "default";
  return map->begin().key();
}

bool ConfigManager::delete_prev_profile(std::string_view profile) {
  ordered_json* map = ProfileMap();
  if (map == nullptr || map->empty()) return true;
  map->erase(std::string(profile));
  LogConflist();
  return Save();
}

bool ConfigManager::edit_prev_profile_name(std::string_view oldprofilename, std::string_view newprofilename) {
  ordered_json* map = ProfileMap();
  if (map == nullptr) return true;
  auto old_entry = map->find(std::string(oldprofilename));
  if (old_entry == map->end()) return true;
  ordered_json stored = std::move(*old_entry);
  map->erase(old_entry);
  // operator[] appends a new name and keeps the place of an existing one;
  // a rename to the same name therefore moves the entry to the end.
  (*map)[std::string(newprofilename)] = std::move(stored);
  LogConflist();
  return Save();
}

bool ConfigManager::set_prev_ovpn_file(std::string_view buf, std::string_view profile) {
  ordered_json* map = ProfileMap();
  if (map == nullptr || map->empty()) {
    host::LogDebug("Proflist is None");
    ordered_json fresh = ordered_json::object();
    fresh[std::string(profile)] = Base64Encode(buf);
    return set_configuration(kProfileKey, std::move(fresh));
  }
  (*map)[std::string(profile)] = Base64Encode(buf);
  LogConflist();
  return Save();
}

namespace {

std::mutex g_instance_mutex;
std::unique_ptr<ConfigManager> g_instance;  // GUARDED_BY(g_instance_mutex)

}  // namespace

ConfigManager& CFG_MGR() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (!g_instance) g_instance = std::make_unique<ConfigManager>();
  return *g_instance;
}

void ResetCfgMgrForTesting() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  g_instance.reset();
}

bool LoadServiceSettingsStore() noexcept {
  try {
    return CFG_MGR().loaded();
  } catch (...) {
    // Only an exhausted memory gets here; the service goes on without the store.
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(),
                         "Cannot load the settings store");
    return false;
  }
}

}  // namespace client
