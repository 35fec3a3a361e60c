#include "client/file_utils.h"

#include <utility>

#include "client/config_manager.h"
#include "client/json_line.h"
#include "client/text_codecs.h"
#include "common/shell_quote.h"
#include "log/log.h"
#include "tasks/command_exec.h"

namespace client {
namespace {

using nlohmann::json;

// The request line of a browser's GET ends in " HTTP/1.1\r": without the
// library, the caller hands us that whole line.
constexpr size_t kRequestLineTail = 10;

// `text` without its last `count` characters (UTF-8 code points); empty
// when it has no more than that.
std::string_view DropLastCharacters(std::string_view text, size_t count) {
  size_t end = text.size();
  while (count > 0 && end > 0) {
    --end;
    // Step over continuation bytes to the start of the character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    --count;
  }
  return count > 0 ? std::string_view() : text.substr(0, end);
}

// The percent-encoded part of the first line.
std::string_view EncodedPart(std::string_view line, bool library) {
  const size_t slash = line.find('/');
  std::string_view part = slash == std::string_view::npos ? line : line.substr(slash + 1);
  if (library) return part;
  return DropLastCharacters(part, kRequestLineTail);
}

// A member's text for a log line: a string as it is, null as "None", any
// other value as JSON.
std::string LogText(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return "None";
  return ToJsonLine(value);
}

// The triple from a parsed object. Members are moved, not copied: a copy
// would recurse as deep as the value is nested.
LoginToken TakeMembers(json& object) {
  LoginToken result;
  if (auto it = object.find("Email"); it != object.end()) result.email = std::move(*it);
  if (auto it = object.find("Token"); it != object.end()) result.token = std::move(*it);
  if (auto it = object.find("Profile"); it != object.end()) result.profile = std::move(*it);
  return result;
}

}  // namespace

LoginToken extract_key_from_data(std::string_view data, bool library) {
  host::LogInfo("Trying to extract key");
  if (data.empty()) {
    host::LogError("Data is empty");
    return {};
  }
  host::LogDebug("Trying to split");
  const std::string_view line = data.substr(0, data.find('\n'));
  if (line.empty()) {
    host::LogError("line1 is empty");
    return {};
  }
  host::LogDebug("Trying to unquote");
  std::string text = PercentDecode(PercentDecode(EncodedPart(line, library)));
  if (text.empty()) {
    host::LogError("Unquote fail");
    return {};
  }
  if (text.front() == '/') text.front() = ' ';
  host::LogDebug("Trying to json decode");
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    host::LogError("Json decode failed");
    return {};
  }
  host::LogDebug("Trying to dict access");
  if (!parsed.is_object()) {
    host::LogError("Decode failed");
    return {};
  }
  LoginToken result = TakeMembers(parsed);
  host::LogDebug("Dict access success");
  if (result.email.is_null()) host::LogError("Email is None");
  if (result.token.is_null()) host::LogError("Token is None");
  host::LogInfo("Successfully decoded the Message, profile_attr %s", LogText(result.profile));
  return result;
}

tasks::CommandDescriptor OpenFileDescriptor(std::string_view fname, common::PlatformFamily family) {
  tasks::CommandDescriptor descriptor;
  // A name that begins with "-" would be read as an option by the editor:
  // "./" keeps it a name of the same file.
  const std::string name = std::string(fname.starts_with('-') ? "./" : "") + std::string(fname);
  const std::string quoted = common::ShellQuote(name);
  switch (family) {
    case common::PlatformFamily::kWindows:
      // Started directly: through the command interpreter, %NAME% in the
      // file name would be expanded even inside quotes.
      descriptor.cmd = std::vector<std::string>{"notepad", std::string(fname)};
      descriptor.shell = false;
      descriptor.creation_flags = CREATE_NEW_CONSOLE;
      break;
    case common::PlatformFamily::kMacOS:
      descriptor.cmd = "open -a TextEdit " + quoted;
      break;
    default:
      descriptor.cmd = "gedit " + quoted;
      break;
  }
  return descriptor;
}

int open_file_gui(std::string_view fname, bool /*notepad*/) {
  host::LogInfo("Trying to open %s", common::ShellQuote(fname));
  tasks::CommandDescriptor descriptor = OpenFileDescriptor(fname, common::CurrentPlatform());
  return tasks::LocalExecutor().execute(descriptor);
}

std::optional<std::string> get_all_tempfiles_with_pattern(std::string_view example,
                                                          std::string_view name_template) {
  if (example.empty() || name_template.empty()) return std::nullopt;
  const std::string_view stem = example.substr(0, example.find(name_template));
  return std::string(stem) + std::string(name_template) + "*";
}

std::string get_tmp_file(std::string_view /*filename*/) {
  if (common::CurrentPlatform() != common::PlatformFamily::kWindows) return ".passfile.txt";
  const std::string folder = get_conf_dir();
  if (folder.empty()) {
    host::LogError("No folder for the credentials file: APPDATA is not set");
    return "";
  }
  return JoinPath(folder, "passfile.txt", common::PlatformFamily::kWindows);
}

}  // namespace client
