/*
 * Turns command descriptors and request numbers into text for the log, and tells the executor
 * whether a descriptor holds a command at all.
 */
#include "tasks/command_descriptor.h"

#include "common/ascii_text.h"
#include "common/shell_quote.h"

namespace tasks {

// The executor asks this before it builds a spawn request, which would throw on a command that is
// neither text nor list. A list holding one empty word still counts as a command.
bool IsEmptyCommand(const CommandText& cmd) {
  if (const auto* line = std::get_if<std::string>(&cmd)) return line->empty();
  if (const auto* list = std::get_if<std::vector<std::string>>(&cmd)) return list->empty();
  return true;
}

std::string CommandForLog(const CommandText& cmd) {
  if (const auto* line = std::get_if<std::string>(&cmd)) return *line;
  std::string text;
  if (const auto* list = std::get_if<std::vector<std::string>>(&cmd)) {
    for (const std::string& word : *list) {
      if (!text.empty()) text += ' ';
      text += common::ShellQuote(word);
    }
  }
  return text;
}

std::string DescribeDescriptor(const CommandDescriptor& d) {
  nlohmann::json options = {
      {"cmd.", CommandForLog(d.cmd)}, {"threaded", d.threaded},     {"shell", d.shell},
      {"log", d.log},                 {"win_kill", d.win_kill},     {"callback", d.callback},
      {"permission_fix", d.permission_fix}, {"creation_flags", d.creation_flags},
      {"startup_info", d.startup_info}, {"buf_size", d.buf_size}, {"pipe", d.pipe},
      {"exit", d.exit},
  };
  if (d.end_openvpn) options["end_openvpn"] = {{"pid", d.end_openvpn->pid}, {"force", d.end_openvpn->force}};
  // Names only: the values may hold credentials-related paths or settings.
  nlohmann::json env = nlohmann::json::array();
  for (const auto& entry : d.env_extra) env.push_back(entry.first);
  options["env_extra"] = env;
  // Strict dumping would throw on invalid UTF-8 in a command; replacing those bytes keeps a debug
  // line from failing the request.
  return options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RequestNumberText(const nlohmann::json& request_no) {
  // The peer chose it: escaped, so it cannot forge lines of its own.
  if (request_no.is_string()) return common::EscapeControlCharacters(request_no.get_ref<const std::string&>());
  // An absent number is null here and prints as "null".
  return request_no.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tasks
