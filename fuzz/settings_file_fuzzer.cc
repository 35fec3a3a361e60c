// Fuzzes the desktop program's settings store (client::ConfigManager),
// which loads only from its file: each input is written as the settings
// file in a private folder (HOME points there for the whole process), then
// loaded, read through every getter and, when the input asks, edited and
// loaded again.
//
// Checked, beyond the sanitizers and "never throws":
//  - loaded() is true exactly for a file whose text (bad UTF-8 read as
//    U+FFFD) is a JSON object, and the getters answer its values, the
//    defaults for missing settings, and the stored profiles decoded;
//  - an edit is saved whole: a new instance reads back every setting and
//    the profile just stored, renamed or removed.
//
// Input: byte 0 holds flags (which edit, if any), the rest is the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/config_manager.h"
#include "client/text_codecs.h"
#include "common/platform.h"
#include "fuzz/support/fuzz_support.h"

namespace {

using fuzz_support::Finding;
using nlohmann::ordered_json;

void WriteSettingsFile(std::string_view bytes) {
  const std::string path = client::get_conf_file();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    std::perror(path.c_str());
    std::abort();
  }
}

// What a stored profile entry must give: the UTF-8 text its Base64 holds.
std::optional<std::string> ExpectedProfileText(const ordered_json& stored) {
  if (!stored.is_string()) return std::nullopt;
  std::optional<std::string> bytes = client::Base64Decode(stored.get<std::string>());
  if (!bytes || !client::IsValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

void CheckReads(const client::ConfigManager& manager, const std::optional<ordered_json>& expected,
                std::string_view input, const char* when) {
  const std::string prefix = std::string(when) + ": ";
  if (manager.loaded() != expected.has_value()) {
    Finding(prefix + "loaded() disagrees with the file's text", manager.loaded() ? "loaded" : "not loaded", input);
  }
  const ordered_json settings = expected.value_or(ordered_json::object());
  for (const auto& [key, value] : settings.items()) {
    if (manager.get_configuration(key) != value) Finding(prefix + "a setting reads back differently", key, input);
  }
  for (const auto& [key, value] : client::DEFAULT_DICT.items()) {
    if (!settings.contains(key) && manager.get_configuration(key) != value) {
      Finding(prefix + "a missing setting does not read as its default", key, input);
    }
  }
  if (!settings.contains("no-such-setting") && !manager.get_configuration("no-such-setting").is_null()) {
    Finding(prefix + "an unknown setting does not read as null", "", input);
  }

  const ordered_json* map = settings.contains("profile") && settings["profile"].is_object() ? &settings["profile"] : nullptr;
  const ordered_json* live = const_cast<client::ConfigManager&>(manager).get_profile_list();
  if ((live == nullptr) != (map == nullptr) || (live != nullptr && *live != *map)) {
    Finding(prefix + "the profile map is not the file's", "", input);
  }
  // Each stored profile, and the answers for a name that is not stored.
  if (map != nullptr) {
    for (const auto& [name, stored] : map->items()) {
      if (manager.get_previous_ovpn_file(name) != ExpectedProfileText(stored)) {
        Finding(prefix + "a stored profile decodes wrongly", name, input);
      }
    }
  }
  const std::optional<std::string> other = manager.get_previous_ovpn_file("\x01not stored");
  if (map == nullptr || map->empty() || map->contains("\x01not stored")) return;
  if (map->size() == 1 ? other != ExpectedProfileText(map->begin().value()) : other != client::kNoStoredProfile) {
    Finding(prefix + "a name that is not stored gets the wrong answer", "", input);
  }
  const std::string name = manager.get_prev_profile_name();
  const bool lone = map->size() == 1 && !map->contains("default");
  if (name != (lone ? map->begin().key() : std::string("default"))) Finding(prefix + "wrong previous profile name", name, input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietLogging();
  ::setenv("HOME", fuzz_support::PrivateTempDir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  WriteSettingsFile(file);

  std::optional<ordered_json> expected;
  {
    ordered_json parsed = ordered_json::parse(client::DecodeUtf8Lossy(file), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) expected = std::move(parsed);
  }
  client::ConfigManager manager;
  CheckReads(manager, expected, file, "after loading");

  // An edit, saved and loaded again by a new instance.
  const std::string text(file.substr(0, 48));
  const std::string stored_name = manager.get_prev_profile_name();
  std::optional<ordered_json> after = expected.value_or(ordered_json::object());
  bool saved = true;
  const ordered_json* old_map =
      expected && expected->contains("profile") && (*expected)["profile"].is_object() ? &(*expected)["profile"] : nullptr;
  // The profile edits save nothing when there is nothing to change.
  bool writes = true;
  switch (flags % 5) {
    case 0:
      return 0;
    case 1: {  // store a profile under the previous name
      saved = manager.set_prev_ovpn_file(text, stored_name);
      ordered_json& map = (*after)["profile"];
      if (!map.is_object() || map.empty()) map = ordered_json::object();
      map[stored_name] = client::Base64Encode(text);
      break;
    }
    case 2: {  // rename the previous profile
      saved = manager.edit_prev_profile_name(stored_name, "renamed");
      writes = old_map != nullptr && old_map->contains(stored_name);
      ordered_json* map = after->contains("profile") && (*after)["profile"].is_object() ? &(*after)["profile"] : nullptr;
      if (map != nullptr && map->contains(stored_name)) {
        ordered_json moved = (*map)[stored_name];
        map->erase(stored_name);
        (*map)["renamed"] = std::move(moved);
      }
      break;
    }
    case 3: {  // remove the previous profile
      saved = manager.delete_prev_profile(stored_name);
      writes = old_map != nullptr && !old_map->empty();
      if (after->contains("profile") && (*after)["profile"].is_object()) (*after)["profile"].erase(stored_name);
      break;
    }
    case 4:  // change a setting
      saved = manager.set_configuration("reconnect", ordered_json(text));
      (*after)["reconnect"] = text;
      break;
  }
  if (!saved) Finding("an edit could not be saved in a writable folder", "", file);
  // The text saved is pure ASCII JSON: a name or text that held bad UTF-8
  // comes back with U+FFFD, so compare what the new instance reads with
  // the expected settings as they would be written.
  if (writes) {
    after = ordered_json::parse(
        client::DecodeUtf8Lossy(after->dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
  } else {
    after = expected;
  }
  client::ConfigManager reloaded;
  CheckReads(reloaded, after, file, "after an edit");
  return 0;
}
