/*
 * Reads a profile once, line by line, and turns what it names into one sentence for a person.
 * ProfileSummary tracks the open inline block and hands lines outside blocks, and those inside a
 * connection block, to Directive, which fills Facts. Remotes are kept aside until the last line,
 * because a port or proto line may follow the remote that depends on it. Other blocks leave only
 * their tag, so their content never reaches the text.
 */
#include "sessions/profile_summary.h"

#include <optional>
#include <set>
#include <vector>

#include "common/ascii_text.h"
#include "sessions/profile_policy.h"

namespace sessions {
namespace {

using profile_reader::FirstWordOf;
using profile_reader::SplitArguments;

// What the lines of a profile (and of its <connection> blocks) say.
struct Facts {
  std::vector<std::string> servers;  // "HOST PORT/PROTO"
  std::string port = "1194";         // the profile's default, or its port / rport line
  std::string protocol = "udp";      // likewise, from its proto line
  std::set<std::string> blocks;      // the data blocks' tags
  std::set<std::string> directives;  // the directives named outside blocks
  bool redirect_gateway = false;
  std::vector<std::string> dns;      // addresses the profile names itself
};

std::string ProtocolWord(std::string_view proto) {
  // Forms such as tcp-client or tcp4 become "tcp"; any other word, udp6 for example, becomes
  // "udp".
  return proto.starts_with("tcp") ? "tcp" : "udp";
}

// Records one line. Blank lines, comments and lines whose arguments SplitArguments cannot split
// leave no trace. A remote goes into `remotes` with its arguments as written, to be completed by
// ProfileSummary.
void Directive(Facts& facts, std::string_view line, std::vector<std::vector<std::string>>& remotes) {
  const profile_reader::FirstWord first = FirstWordOf(line);
  std::optional<std::vector<std::string>> words = SplitArguments(line.substr(first.end));
  if (first.word.empty() || first.word.starts_with("#") || first.word.starts_with(";") || !words) return;
  std::string_view name = first.word;
  std::vector<std::string>& args = *words;
  // "setenv opt NAME ..." is NAME to OpenVPN.
  if (name == "setenv" && args.size() >= 2 && args[0] == "opt") {
    // Copied before the erase, which moves or destroys the strings in `args`. "setenv opt remote
    // host 443" thus leaves "host" and "443" as the remote's arguments.
    const std::string inner = args[1];
    args.erase(args.begin(), args.begin() + 2);
    facts.directives.insert(inner);
    if (inner == "remote") remotes.push_back(args);
    return;
  }
  facts.directives.insert(std::string(name));
  if (name == "remote") {
    remotes.push_back(args);
  } else if ((name == "port" || name == "rport") && !args.empty()) {
    facts.port = args[0];
  } else if (name == "proto" && !args.empty()) {
    facts.protocol = ProtocolWord(args[0]);
  } else if (name == "redirect-gateway" || name == "redirect-private") {
    // Once redirect-gateway has been seen, a later redirect-private does not take it back.
    facts.redirect_gateway = facts.redirect_gateway || name == "redirect-gateway";
  } else if (name == "dhcp-option" && args.size() >= 2 && (args[0] == "DNS" || args[0] == "DNS6")) {
    facts.dns.push_back(args[1]);
  } else if (name == "dns" && args.size() >= 4 && args[0] == "server" && args[2] == "address") {
    facts.dns.insert(facts.dns.end(), args.begin() + 3, args.end());
  }
}

std::string Joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) text.append(text.empty() ? "" : separator).append(item);
  return text;
}

}  // namespace

std::string ProfileSummary(std::string_view profile) {
  Facts facts;
  std::vector<std::vector<std::string>> remotes;
  std::optional<std::string> open_block;
  for (std::size_t start = 0; start < profile.size();) {
    std::size_t end = profile.find('\n', start);
    if (end == std::string_view::npos) end = profile.size();
    std::string_view line = profile.substr(start, end - start);
    // For a last line without a line feed this passes the end of the text, which ends the loop.
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (open_block) {
      // While a block is open only its own closing tag counts; a line that looks like another
      // opening tag is content.
      if (profile_reader::ClosesTag(line, *open_block)) {
        open_block.reset();
      } else if (*open_block == kConnectionTag) {
        Directive(facts, line, remotes);
      }
      continue;
    }
    if (const std::optional<std::string_view> tag = profile_reader::OpeningTagOf(line)) {
      open_block = std::string(*tag);
      facts.blocks.insert(*open_block);
      continue;
    }
    Directive(facts, line, remotes);
  }
  // Each remote with the port and protocol it takes from the profile's
  // defaults when it names none.
  for (const std::vector<std::string>& remote : remotes) {
    if (remote.empty()) continue;
    // With "remote a.example" and a later "port 1200" and "proto tcp-client", the server reads
    // "a.example 1200/tcp"; "remote a.example 443 udp" keeps its own values.
    const std::string port = remote.size() > 1 ? remote[1] : facts.port;
    const std::string protocol = remote.size() > 2 ? ProtocolWord(remote[2]) : facts.protocol;
    facts.servers.push_back(common::EscapeControlCharacters(remote[0] + " " + port + "/" + protocol));
  }
  // An option counts whether it stands as a directive or as an inline block.
  auto has = [&facts](std::string_view name) {
    return facts.blocks.contains(std::string(name)) || facts.directives.contains(std::string(name));
  };
  std::vector<std::string> ways;
  // A PKCS#12 bundle is named in preference to a separate pair, and a cert without a key, or the
  // reverse, is not named at all.
  if (has("pkcs12")) {
    ways.push_back("a certificate (PKCS#12)");
  } else if (has("cert") && has("key")) {
    ways.push_back("a certificate");
  }
  if (has("auth-user-pass")) ways.push_back("a user name and password");
  std::string wrapping = "none";
  // The first of these that is present is the one named, so the order decides when a profile holds
  // several.
  for (std::string_view tls : {"tls-crypt-v2", "tls-crypt", "tls-auth"}) {
    if (has(tls)) {
      wrapping = std::string(tls);
      break;
    }
  }
  std::string summary = "servers " + (facts.servers.empty() ? std::string("none") : Joined(facts.servers, ", "));
  summary += "; authenticates with " + (ways.empty() ? std::string("no client certificate or user name") : Joined(ways, " and "));
  summary += "; TLS wrapped with " + wrapping;
  summary += facts.redirect_gateway ? "; all traffic through the tunnel" : "; routes as the server pushes them";
  summary += facts.dns.empty() ? "; DNS as the server pushes it"
                               : "; DNS " + common::EscapeControlCharacters(Joined(facts.dns, ", "));
  return summary;
}

}  // namespace sessions
