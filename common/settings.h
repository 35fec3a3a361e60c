#pragma once

// Installation settings: one file per text setting in one folder, the file
// named exactly as the setting. The credential texts of the command channel
// live here. A process reads only the texts it needs, when it needs them.

#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

inline constexpr char kDefaultSettingsDir[] = "/etc/kovra";
inline constexpr char kSettingsDirVariable[] = "KOVRA_SETTINGS_DIR";

// The folder used when $KOVRA_SETTINGS_DIR is not set: /etc/kovra, and on
// Windows the folder "settings" beside the running program.
std::string DefaultSettingsDir();

// $KOVRA_SETTINGS_DIR when set and not empty, else DefaultSettingsDir().
std::string SettingsDir();

// A required setting that is missing or unreadable. The text names the
// setting, the folder and the reason.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text of setting `name`. Throws SettingError.
std::string ReadSetting(std::string_view name);
// The same, but a missing setting is the empty text (the root-CA texts).
// Throws SettingError when it exists and cannot be read.
std::string ReadOptionalSetting(std::string_view name);

}  // namespace common
