#pragma once

// Small routines of the desktop program: decoding the login-token message
// of a single sign-on, opening a file in the platform's text editor, and
// the names of its temporary files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "tasks/command_descriptor.h"

namespace client {

// What a login-token message carries. Each member keeps the JSON type the
// message gave it; null stands for "none". A default-constructed value,
// (null, null, ""), is the failure triple.
struct LoginToken {
  nlohmann::json email;         // null when the message has no "Email"
  nlohmann::json token;         // null when the message has no "Token"
  nlohmann::json profile = "";  // "" when the message has no "Profile"

  friend bool operator==(const LoginToken& a, const LoginToken& b) {
    return a.email == b.email && a.token == b.token && a.profile == b.profile;
  }
};

// Decodes a login-token message: its first line, from after the first "/"
// (with `library` false also without the last 10 characters, the " HTTP/1.1"
// and carriage return of a request line), percent-decoded twice, is a JSON
// object with "Email", "Token" and "Profile". Every message that does not
// decode (empty, no first line, nothing left, not JSON, not an object)
// gives the failure triple and one error line; nothing is thrown. Time and
// memory are linear in the message's length, however it is nested.
LoginToken extract_key_from_data(std::string_view data, bool library = true);

// The Windows process-creation flag that gives a child a console of its own.
inline constexpr uint32_t CREATE_NEW_CONSOLE = 0x00000010;

// The descriptor that opens `fname` in the editor of `family`: notepad with
// the name in double quotes and a new console (Windows), TextEdit (macOS),
// gedit (any other), the name shell-quoted for the last two.
tasks::CommandDescriptor OpenFileDescriptor(std::string_view fname, common::PlatformFamily family);

// Opens `fname` in the current platform's editor through LocalExecutor,
// without waiting for it: the editor's process id, or -1 when it could not
// be started. The second argument is accepted and not used.
int open_file_gui(std::string_view fname, bool notepad = false);

// A wildcard pattern for every temporary file made from `name_template`
// like `example`: the part of `example` before the first `name_template`
// (all of it when there is none), then `name_template`, then "*". nullopt
// for an empty example or an empty template.
std::optional<std::string> get_all_tempfiles_with_pattern(std::string_view example,
                                                          std::string_view name_template);

// The temporary credentials file: "passfile.txt" in get_conf_dir() on
// Windows (empty, and logged, when APPDATA is not set), elsewhere the
// relative name ".passfile.txt", taken against the working folder. The
// argument is accepted and not used.
std::string get_tmp_file(std::string_view filename = "");

}  // namespace client
