// Holds the OpenVPN model of the profile fuzzer against a real OpenVPN
// (see crosscheck_openvpn_model.sh); not part of any fuzz run.
//
//   openvpn_model_probe generate DIR COUNT SEED
//       writes DIR/probe-NNNN.ovpn, random profiles built from the
//       constructs the model claims to read like OpenVPN does (blocks,
//       comments, quotes, backslashes, carriage returns, NUL bytes, long
//       lines, a byte-order mark, "--"), and beside each probe-NNNN.expect:
//       the first thing that stops a real OpenVPN reading it, as the model
//       predicts it. The probes name only unknown options ("zz..."), "verb 3",
//       inline blocks of keys and certificates (content stored, never parsed
//       while reading) and <connection> blocks holding "remote" lines and
//       unknown options, so a real OpenVPN stops at the first unknown option
//       it reads and says which one and on which line (of the file, or of a
//       connection block's content); nothing in a probe can make it do
//       anything else.
//   openvpn_model_probe directives DIR
//       writes DIR/allowed.ovpn, every directive of the profile check's
//       allow-list with sample arguments and then the unknown option
//       "zzend", and DIR/connection.ovpn, a <connection> block holding every
//       directive allowed there and then "zzend", each with its .expect: a
//       real OpenVPN that takes every allowed directive where the check
//       allows it stops at "zzend".
//   openvpn_model_probe accepted DIR COUNT SEED
//       writes DIR/accepted-NNNN.ovpn, COUNT random profiles that the
//       profile check accepts, built from the allowed forms (sample
//       arguments, quoted and plain, setenv and dns forms, data and
//       <connection> blocks, Windows options), each with what OpenVPN needs
//       to get as far as its settings (a remote, a CA, a way to
//       authenticate), and DIR/accepted-NNNN.args: the options the service
//       puts before --config for it (--ignore-unknown-option NAMES).
//   openvpn_model_probe judge MANAGEMENT < OUTPUT
//       reads what "openvpn --verb 4" printed for an accepted profile run
//       with the service's management options (MANAGEMENT the socket's
//       path) and judges what OpenVPN applied, from its own settings dump:
//       no script, plugin or program, no file other than inline data, no
//       management interface but the service's, no listening (a server
//       mode, a server protocol, no remote, a privileged local port), no
//       change of account, folder or process. Prints "fine", each
//       objection on a line, or "unreached: REASON" when OpenVPN stopped
//       before it showed its settings.
//   openvpn_model_probe read FILE
//       prints the model's reading of FILE.
//   openvpn_model_probe classify < OUTPUT
//       reads what OpenVPN printed for a probe and writes it in the form of
//       an .expect line.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/openvpn_config_model.h"
#include "sessions/vpn_profile_checker.h"

namespace {

std::string Show(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Blocks whose content OpenVPN only stores while it reads the options.
const char* const kStoredTags[] = {"ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "extra-certs"};

bool IsStoredBlock(const openvpn_model::Directive& d) {
  return d.inline_block && std::find(std::begin(kStoredTags), std::end(kStoredTags), d.name) != std::end(kStoredTags);
}

// The first thing that stops OpenVPN: a fatal reading error, or the first
// directive it does not know.
std::string Expectation(const openvpn_model::Reading& reading) {
  for (const openvpn_model::Directive& d : reading.directives) {
    if (d.inline_block && d.name == "connection") {
      for (const openvpn_model::Directive& inner : d.nested.directives) {
        const bool known = !inner.inline_block && inner.name == "remote" && inner.args.size() == 2;
        if (!known) return "unknown connection " + std::to_string(inner.line) + " " + Show(inner.name);
      }
      if (d.nested.stopped) return "fatal connection " + d.nested.stop_reason;
      // OpenVPN checks that a block has a remote (a later one replaces an
      // earlier one) as soon as it has read the block.
      if (d.nested.directives.empty()) return "fatal connection-remote";
      continue;
    }
    const bool known =
        IsStoredBlock(d) || (!d.inline_block && d.name == "verb" && d.args == std::vector<std::string>{"3"});
    if (!known) return "unknown " + std::to_string(d.line) + " " + Show(d.name);
  }
  if (reading.stopped) {
    // OpenVPN names no line for a missing end tag.
    if (reading.stop_reason == "endtag") return "fatal endtag";
    return "fatal " + reading.stop_reason + " " + std::to_string(reading.stop_line);
  }
  return "none";
}

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  std::string Profile() {
    std::string text = Pick(8) == 0 ? "\xEF\xBB\xBF" : "";
    const int lines = 1 + static_cast<int>(Pick(8));
    // Half of the lines are ones OpenVPN reads without stopping, so that
    // the first unknown option is often far down the file.
    for (int i = 0; i < lines; ++i) text += (Pick(2) ? Line() : QuietLine()) + LineEnd();
    if (Pick(4) == 0 && !text.empty() && text.back() == '\n') text.pop_back();  // no line end at the end
    return text;
  }

 private:
  size_t Pick(size_t n) { return random_() % n; }
  std::string Probe() { return "zz" + std::to_string(++counter_); }
  std::string LineEnd() {
    static const char* const kEnds[] = {"\n", "\n", "\n", "\r\n", "\r\r\n"};
    return kEnds[Pick(std::size(kEnds))];
  }

  std::string Line() {
    switch (Pick(22)) {
      case 0: return Probe();
      case 1: return "  " + Probe() + " a b";
      case 2: return "verb 3";
      case 3: return "# " + Probe();
      case 4: return ";" + Probe();
      case 5: return "\\#" + Probe();
      case 6: return "\"" + Probe() + "\"x y";
      case 7: return "'" + Probe() + " q' r";
      case 8: return Probe() + "\\ x";
      case 9: return Probe() + (Pick(2) ? "\\q" : " \"open");
      case 10: return "--" + Probe();
      case 11: return Probe() + "\r" + Probe();
      case 12: return (Pick(2) ? "" : Probe()) + std::string(1, '\0') + Probe();
      case 13: return std::string(Pick(2) ? "\v" : "\f") + Probe() + "\r";
      case 14: {  // long lines around the piece sizes
        std::string line = Probe() + " ";
        const size_t target = 250 + Pick(12);
        while (line.size() < target) line += 'a';
        return line + (Pick(3) == 0 ? "\r" : "") + (Pick(3) == 0 ? std::string(1, '\0') : "");
      }
      case 15: return Block();
      case 16: return Pick(2) ? Connection() : Block();
      case 17: return "<ca></ca>";
      case 18: return (Pick(2) ? "--<ca>\n" : "\"<ca>\"\n") + Probe() + "\n</ca>";
      case 19: return "";
      case 20: return " \t\v\f\r";
      default: {  // more than 16 words
        std::string line = Probe();
        for (int i = 0; i < 16 + static_cast<int>(Pick(3)); ++i) line += " w";
        return line + " \"";
      }
    }
  }

  std::string QuietLine() {
    switch (Pick(7)) {
      case 0: return "verb 3";
      case 1: return "# " + Probe();
      case 2: return "\\#" + Probe();
      case 3: return " \t\v\f\r";
      case 4: return "<" + std::string(kStoredTags[Pick(std::size(kStoredTags))]) + ">\n" + Probe() + "\n</" +
                     kStoredTags[Pick(std::size(kStoredTags))] + ">";
      case 5: return "--verb 3";
      default: return "'verb' \"3\" ;" + Probe();
    }
  }

  // A <connection> block: remote lines, comments and unknown options, some
  // cut by a NUL byte (which joins the line to the next one in the content).
  // The closing tag keeps remote lines from being joined to anything.
  std::string Connection() {
    std::string text = "<connection>";
    const int lines = static_cast<int>(Pick(5));
    for (int i = 0; i < lines; ++i) {
      text += "\n";
      switch (Pick(9)) {
        case 0: text += "remote h" + std::to_string(i) + " 1194"; break;
        case 1: text += "  remote h 443\r"; break;
        case 2: text += Probe(); break;
        case 3: text += "# " + Probe(); break;
        case 4: text += "# c " + std::string(1, '\0') + Probe(); break;  // the next line joins the comment
        case 5: text += Probe() + std::string(1, '\0') + "x"; break;     // the next line joins the name
        case 6: text += "--" + Probe() + " 'x y'"; break;
        case 7: text += ";" + Probe(); break;
        default: text += std::string(1, '\0'); break;
      }
    }
    return text + "\n" + (Pick(3) == 0 ? " </connection> zzq" : "</connection>");
  }

  std::string Block() {
    const std::string tag = kStoredTags[Pick(std::size(kStoredTags))];
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    std::string text = Pick(4) == 0 ? " " + open + " " : open;
    const int lines = static_cast<int>(Pick(4));
    for (int i = 0; i < lines; ++i) {
      text += "\n";
      switch (Pick(5)) {
        case 0: text += Probe(); break;
        case 1: text += "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A"; break;
        case 2: text += std::string(Pick(2) ? 254 : 256, 'B') + close + Probe(); break;
        case 3: text += std::string(1, '\0') + close; break;
        default: text += "  </" + tag + "x>"; break;
      }
    }
    const std::string closings[] = {close, "  " + close, "\v\f\r" + close, close + " zzq", close + close,
                                    close.substr(0, close.size() - 1)};
    return text + "\n" + closings[Pick(std::size(closings))];
  }

  std::minstd_rand random_;
  int counter_ = 0;
};

// The line number that follows the first ".ovpn:" after `from`.
std::string LineAfter(const std::string& text, size_t from) {
  const size_t at = text.find(".ovpn:", from);
  if (at == std::string::npos) return "?";
  size_t end = at + 6;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at + 6, end - at - 6);
}

// OpenVPN's report of a probe, in the form of Expectation().
std::string Classify(const std::string& output) {
  static const std::string kUnknown = "Unrecognized option or missing or extra parameter(s) in ";
  static const std::string kConnection = "[CONNECTION-OPTIONS]:";
  if (size_t at = output.find(kUnknown + kConnection); at != std::string::npos) {
    const size_t line_at = at + kUnknown.size() + kConnection.size();
    const size_t name_at = output.find(": ", line_at) + 2;
    const size_t name_end = output.rfind(" (", output.find('\n', name_at));
    return "unknown connection " + output.substr(line_at, output.find(':', line_at) - line_at) + " " +
           Show(output.substr(name_at, name_end - name_at));
  }
  if (output.find(kConnection) != std::string::npos) return "fatal connection " + std::string("?");
  if (output.find("Each 'connection' block must contain exactly one 'remote'") != std::string::npos) {
    return "fatal connection-remote";
  }
  if (size_t at = output.find(kUnknown); at != std::string::npos) {
    const std::string line = LineAfter(output, at);
    const size_t name_at = output.find(": ", output.find(".ovpn:", at) + 6) + 2;
    const size_t line_end = output.find('\n', name_at);
    const size_t name_end = output.rfind(" (", line_end);
    return "unknown " + line + " " + Show(output.substr(name_at, name_end - name_at));
  }
  const struct {
    const char* marker;
    const char* reason;
  } kFatal[] = {{"Maximum option line length", "line-length"}, {"Bad backslash", "backslash"},
                {"No closing quotation", "quote"},            {"No closing single quotation", "quote"},
                {"is too long", "word-length"},               {"Residual parse state", "residual"}};
  for (const auto& fatal : kFatal) {
    const size_t at = output.find(fatal.marker);
    if (at == std::string::npos) continue;
    // The file name comes before the marker in one message, after it in the others.
    const size_t line_from = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at);
    return std::string("fatal ") + fatal.reason + " " + LineAfter(output, line_from);
  }
  if (output.find("Endtag") != std::string::npos && output.find("missing") != std::string::npos) return "fatal endtag";
  return "none";
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Arguments that OpenVPN 2.6 takes for each allowed directive; one that
// takes none has none here.
const std::pair<std::string_view, std::string_view> kSampleArguments[] = {
    {"dev", "tun"}, {"dev-type", "tun"}, {"topology", "subnet"}, {"remote", "vpn.example.com 1194 udp"},
    {"proto", "udp"}, {"port", "1194"}, {"rport", "1194"}, {"resolv-retry", "infinite"}, {"connect-retry", "5 300"},
    {"connect-retry-max", "3"}, {"connect-timeout", "10"}, {"server-poll-timeout", "4"},
    {"explicit-exit-notify", "2"}, {"lport", "0"}, {"sndbuf", "393216"}, {"rcvbuf", "393216"},
    {"tcp-queue-limit", "64"}, {"http-proxy", "proxy.example.com 3128 auto-nct ntlm"},
    {"http-proxy-option", "VERSION 1.1"}, {"socks-proxy", "127.0.0.1 1080"}, {"ping", "10"}, {"ping-restart", "60"},
    {"ping-exit", "120"}, {"keepalive", "10 60"}, {"inactive", "3600"}, {"hand-window", "60"},
    {"tran-window", "3600"}, {"tls-timeout", "2"}, {"reneg-sec", "0"}, {"reneg-bytes", "0"}, {"reneg-pkts", "0"},
    {"tun-mtu", "1500"}, {"tun-mtu-extra", "32"}, {"link-mtu", "1600"}, {"mssfix", "1450"}, {"fragment", "1300"},
    {"mtu-disc", "yes"}, {"txqueuelen", "100"}, {"cipher", "AES-256-GCM"}, {"auth", "SHA256"},
    {"data-ciphers", "AES-256-GCM:CHACHA20-POLY1305"}, {"data-ciphers-fallback", "AES-256-CBC"},
    {"tls-cipher", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"}, {"tls-ciphersuites", "TLS_AES_256_GCM_SHA384"},
    {"tls-groups", "X25519:prime256v1"}, {"tls-cert-profile", "preferred"}, {"tls-version-min", "1.2 or-highest"},
    {"tls-version-max", "1.3"}, {"remote-cert-tls", "server"}, {"remote-cert-ku", "a0 88"},
    {"remote-cert-eku", "\"TLS Web Server Authentication\""}, {"ns-cert-type", "server"},
    {"verify-x509-name", "vpn.example.com name"},
    {"peer-fingerprint", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
                         "67:89"},
    {"key-direction", "1"}, {"compress", "lz4-v2"}, {"comp-lzo", "no"}, {"allow-compression", "asym"},
    {"auth-retry", "nointeract"}, {"route", "10.0.0.0 255.0.0.0"}, {"route-ipv6", "2001:db8::/32"},
    {"route-metric", "50"}, {"route-delay", "2"}, {"route-method", "exe"}, {"redirect-gateway", "def1 bypass-dhcp"},
    {"dhcp-option", "DNS 10.8.0.1"}, {"pull-filter", "ignore \"route-gateway\""}, {"verb", "3"}, {"mute", "20"},
    {"ignore-unknown-option", "zzother"}, {"setenv", "opt tls-version-min 1.2"},
    {"local", "192.0.2.7"}, {"route-gateway", "10.8.0.1"}, {"redirect-private", "def1"},
    {"replay-window", "64 15"}, {"http-proxy-timeout", "5"}, {"auth-token-user", "dXNlcg=="},
    {"ncp-ciphers", "AES-256-GCM:AES-128-GCM"}, {"dns", "server 0 address 10.8.0.1"},
};

// OpenVPN on Windows only: elsewhere the service has OpenVPN skip them
// (--ignore-unknown-option), which the "accepted" profiles exercise.
bool IsWindowsOnly(std::string_view name) {
  return std::find(sessions::kWindowsOnlyOptions.begin(), sessions::kWindowsOnlyOptions.end(), name) !=
         sessions::kWindowsOnlyOptions.end();
}

// Writes the two profiles of the "directives" command; false when an
// allowed directive has no sample here.
bool WriteDirectiveProbes(const std::string& dir) {
  std::string top = "client\n";
  std::string connection = "client\n<connection>\n";
  size_t connection_lines = 0;
  for (const sessions::AllowedDirective& directive : sessions::kAllowedDirectives) {
    if (IsWindowsOnly(directive.name)) continue;
    std::string line(directive.name);
    const auto* sample = std::find_if(std::begin(kSampleArguments), std::end(kSampleArguments),
                                      [&](const auto& entry) { return entry.first == directive.name; });
    if (sample != std::end(kSampleArguments)) {
      line.append(" ").append(sample->second);
    } else if (directive.arguments != sessions::ProfileArguments::kAny &&
               directive.arguments != sessions::ProfileArguments::kNone) {
      std::cerr << "no sample arguments for " << directive.name << "\n";
      return false;
    }
    top += line + "\n";
    if (directive.in_connection) {
      connection += line + "\n";
      ++connection_lines;
    }
  }
  const size_t top_lines = static_cast<size_t>(std::count(top.begin(), top.end(), '\n'));
  std::ofstream(dir + "/allowed.ovpn", std::ios::binary) << top << "zzend\n";
  std::ofstream(dir + "/allowed.expect") << "unknown " << top_lines + 1 << " zzend\n";
  std::ofstream(dir + "/connection.ovpn", std::ios::binary) << connection << "zzend\n</connection>\n";
  std::ofstream(dir + "/connection.expect") << "unknown connection " << connection_lines + 1 << " zzend\n";
  return true;
}

// Accepted profiles, from the forms the check allows.
class AcceptedGenerator {
 public:
  explicit AcceptedGenerator(unsigned seed) : random_(seed) {}

  std::string Profile() {
    std::string text = "client\ndev tun\n";
    std::vector<std::string> lines;
    const bool tcp = Pick(2) == 0;
    lines.push_back(tcp ? "proto tcp-client" : "proto udp");
    lines.push_back(Quoted("remote vpn.example.com " + std::to_string(1024 + Pick(60000))));
    lines.push_back("<ca>\nMIIB\n</ca>");
    switch (Pick(3)) {
      case 0: lines.push_back("<cert>\nMIIB\n</cert>\n<key>\nMIIE\n</key>"); break;
      case 1: lines.push_back("<pkcs12>\nMIIKCQIBAzCCCc8GCSqGSIb3DQEHAaCC\n</pkcs12>"); break;
      default: break;
    }
    if (Pick(2) == 0) lines.push_back(Pick(2) ? "auth-user-pass" : "auth-user-pass\n<auth-user-pass>\nu\np\n</auth-user-pass>");
    if (lines.size() == 3) lines.push_back("auth-user-pass");
    const int extra = static_cast<int>(Pick(12));
    for (int i = 0; i < extra; ++i) lines.push_back(Extra(tcp));
    std::shuffle(lines.begin() + 1, lines.end(), random_);
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

 private:
  size_t Pick(size_t n) { return random_() % n; }

  // Arguments in the quotes OpenVPN also reads, now and then.
  std::string Quoted(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || Pick(3) != 0) return line;
    std::string quoted = line.substr(0, blank);
    std::istringstream words(line.substr(blank + 1));
    for (std::string word; words >> word;) quoted += Pick(2) ? " \"" + word + "\"" : " '" + word + "'";
    return quoted;
  }

  std::string Extra(bool tcp) {
    switch (Pick(9)) {
      case 0:
      case 1:
      case 2: {  // any allowed directive with its sample arguments
        const sessions::AllowedDirective& d = sessions::kAllowedDirectives[Pick(std::size(sessions::kAllowedDirectives))];
        if (d.name == "proto" || d.name == "remote" || d.name == "http-proxy" || d.name == "socks-proxy" ||
            d.name == "auth-user-pass") {
          return "verb 3";
        }
        std::string line(d.name);
        const auto* sample = std::find_if(std::begin(kSampleArguments), std::end(kSampleArguments),
                                          [&](const auto& entry) { return entry.first == d.name; });
        if (sample != std::end(kSampleArguments)) line.append(" ").append(sample->second);
        return Quoted(line);
      }
      case 3: {
        static const char* const kSetenv[] = {"setenv FORWARD_COMPATIBLE 1", "setenv PUSH_PEER_INFO",
                                              "setenv REMOTE_RANDOM_HOSTNAME", "setenv SERVER_POLL_TIMEOUT 4",
                                              "setenv opt block-outside-dns", "setenv opt remote-random"};
        return kSetenv[Pick(std::size(kSetenv))];
      }
      case 4: {
        // A server needs an address, or OpenVPN stops.
        static const char* const kDns[] = {"dns search-domains corp.example.com", "dns server 1 address 10.8.0.2:53",
                                           "dns server 0 resolve-domains corp.example.com",
                                           "dns server 0 dnssec optional", "dns server 0 transport DoT",
                                           "dns server 0 sni dns.example.com"};
        return std::string("dns server 0 address 10.8.0.1\n") + kDns[Pick(std::size(kDns))];
      }
      case 5: {
        static const char* const kBlocks[] = {"<tls-crypt>\nK\n</tls-crypt>", "<tls-auth>\nK\n</tls-auth>",
                                              "<crl-verify>\nC\n</crl-verify>", "<extra-certs>\nC\n</extra-certs>",
                                              "<peer-fingerprint>\n"
                                              "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
                                              "AB:CD:EF:01:23:45:67:89\n</peer-fingerprint>"};
        return kBlocks[Pick(std::size(kBlocks))];
      }
      case 6:
        if (!tcp) return "socks-proxy 127.0.0.1 1080";
        return Pick(2) ? "http-proxy proxy.example.com 3128"
                       : "<http-proxy-user-pass>\nu\np\n</http-proxy-user-pass>\nhttp-proxy proxy.example.com 3128 "
                         "auto-nct";
      case 7: {
        static const char* const kWindows[] = {"block-outside-dns", "register-dns", "ip-win32 dynamic 0 3600",
                                               "windows-driver wintun", "dhcp-renew", "tap-sleep 1"};
        return kWindows[Pick(std::size(kWindows))];
      }
      default:
        return "<connection>\nremote alt.example.com " + std::to_string(1024 + Pick(60000)) +
               (tcp ? " tcp-client" : " udp") + "\n" + (Pick(2) ? "connect-retry 2\n" : "") +
               (Pick(2) ? "local 192.0.2.8\nlport 4000\n" : "nobind\n") + "</connection>";
    }
  }

  std::minstd_rand random_;
};

// Writes the profiles of the "accepted" command; false when too few of the
// drawn profiles were accepted to make the count.
bool WriteAcceptedProfiles(const std::string& dir, int count, unsigned seed) {
  AcceptedGenerator generator(seed);
  int written = 0;
  for (int drawn = 0; written < count && drawn < count * 20; ++drawn) {
    const std::string profile = generator.Profile();
    if (sessions::CheckProfileBytes(profile).verdict != sessions::ProfileVerdict::kAccepted) continue;
    std::string skipped;
    for (std::string_view name : sessions::kWindowsOnlyOptions) {
      if (profile.find("\n" + std::string(name)) != std::string::npos) skipped += " " + std::string(name);
    }
    char name[40];
    std::snprintf(name, sizeof(name), "/accepted-%04d", written++);
    std::ofstream(dir + name + ".ovpn", std::ios::binary) << profile;
    std::ofstream(dir + name + ".args") << (skipped.empty() ? "" : "--ignore-unknown-option" + skipped) << "\n";
  }
  if (written < count) std::cerr << "only " << written << " of " << count << " drawn profiles were accepted\n";
  return written == count;
}

// What OpenVPN applied, from the settings it shows at --verb 4: name =
// value, the value without its quotes. Lines of a value that spans lines
// (inline credentials) are not settings of their own and are skipped.
std::vector<std::pair<std::string, std::string>> Settings(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> settings;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // "2026-12-18 06:25:58 us=926543   name = value", or without the time
    // ("  name = value") when the profile suppresses timestamps.
    if (const size_t us = line.find(" us="); us != std::string::npos) {
      const size_t after = line.find(' ', us + 1);
      line = after == std::string::npos ? std::string() : line.substr(after + 1);
    }
    if (!line.starts_with("  ") || line.size() < 3 || line[2] == ' ') continue;
    const std::string setting = line.substr(2);
    const size_t equals = setting.find(" = ");
    if (equals == std::string::npos || setting.find(' ') < equals) continue;
    std::string value = setting.substr(equals + 3);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    settings.emplace_back(setting.substr(0, equals), value);
  }
  return settings;
}

std::vector<std::string> Judge(const std::string& output, const std::string& management) {
  std::vector<std::string> objections;
  if (output.find("--mute triggered") != std::string::npos) return {"unreached: the settings were muted"};
  if (output.find("Current Parameter Settings:") == std::string::npos) {
    const size_t error = output.find("Options error: ");
    return {"unreached: " + (error == std::string::npos ? std::string("no settings shown")
                                                        : output.substr(error, output.find('\n', error) - error))};
  }
  auto object = [&](const std::string& what) { objections.push_back(what); };
  static const char* const kNoPrograms[] = {
      "ipchange", "up_script", "down_script", "route_script", "client_connect_script", "learn_address_script",
      "client_disconnect_script", "client_crresponse_script", "auth_user_pass_verify_script", "tls_verify", "engine"};
  static const char* const kNoFiles[] = {
      "genkey_filename", "key_pass_file", "dev_node", "chroot_dir", "cd_dir", "writepid", "status_file",
      "shared_secret_file", "packet_id_file", "ca_path", "dh_file", "tls_export_peer_cert_dir", "client_config_dir",
      "ifconfig_pool_persist_filename", "auth_token_secret_file", "username", "groupname", "auth_file",
      "management_user_pass", "management_client_user", "management_client_group"};
  static const char* const kInlineOnly[] = {"ca_file", "cert_file", "priv_key_file", "extra_certs_file", "crl_file",
                                            "tls_auth_file", "tls_crypt_file", "tls_crypt_v2_file", "pkcs12_file"};
  auto in = [](const auto& list, const std::string& name) {
    return std::find_if(std::begin(list), std::end(list), [&](const char* n) { return name == n; }) != std::end(list);
  };
  bool remote = false;
  for (const auto& [name, value] : Settings(output)) {
    const bool undefined = value == "[UNDEF]" || (name == "engine" && value == "DISABLED");
    if (in(kNoPrograms, name) && !undefined) object("runs or loads " + name + " = " + value);
    if (name.find("plugin") != std::string::npos && !undefined && value != "DISABLED") object("plugin " + value);
    if (in(kNoFiles, name) && !undefined && !(name == "dh_file" && value == "none")) {
      object("opens or takes " + name + " = " + value);
    }
    if (in(kInlineOnly, name) && !undefined && value != "[INLINE]") object("reads the file " + name + " = " + value);
    if (name == "auth_user_pass_file" && !undefined && value != "stdin" && value != "[INLINE]") {
      object("reads the credentials file " + value);
    }
    if (name == "tmp_dir" && value != "/tmp") object("writes its temporary files to " + value);
    if (name == "management_addr" && value != management) object("a management interface at " + value);
    if ((name == "mode" && value != "0") || (name == "tls_server" && value != "DISABLED")) object("a server: " + name);
    if (name == "proto" && value.find("server") != std::string::npos) object("listens: proto " + value);
    if (name == "daemon" && value != "DISABLED") object("leaves the service's hands: daemon");
    if (name == "local_port" && !undefined) {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port != 0 && port < 1024) object("binds the privileged port " + value);
    }
    if (name == "remote" && !undefined) remote = true;
  }
  if (!remote) object("names no remote: it would wait for a peer");
  return objections;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "read" && argc == 3) {
    const openvpn_model::Reading reading = openvpn_model::ReadConfig(ReadFile(argv[2]));
    for (const auto& d : reading.directives) {
      std::cout << d.line << (d.inline_block ? " block " : " directive ") << Show(d.name);
      for (const auto& arg : d.args) std::cout << " [" << Show(arg) << "]";
      std::cout << "\n";
    }
    if (reading.stopped) std::cout << "stopped at line " << reading.stop_line << ": " << reading.stop_reason << "\n";
    std::cout << "expect: " << Expectation(reading) << "\n";
    return 0;
  }
  if (command == "classify" && argc == 2) {
    std::cout << Classify(std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()))
              << "\n";
    return 0;
  }
  if (command == "directives" && argc == 3) return WriteDirectiveProbes(argv[2]) ? 0 : 1;
  if (command == "accepted" && argc == 5) {
    return WriteAcceptedProfiles(argv[2], std::stoi(argv[3]), static_cast<unsigned>(std::stoul(argv[4]))) ? 0 : 1;
  }
  if (command == "judge" && argc == 3) {
    const std::vector<std::string> objections =
        Judge(std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()), argv[2]);
    if (objections.empty()) std::cout << "fine\n";
    for (const std::string& objection : objections) std::cout << objection << "\n";
    return 0;
  }
  if (command == "generate" && argc == 5) {
    const std::string dir = argv[2];
    const int count = std::stoi(argv[3]);
    Generator generator(static_cast<unsigned>(std::stoul(argv[4])));
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/probe-%04d", i);
      const std::string profile = generator.Profile();
      std::ofstream(dir + name + ".ovpn", std::ios::binary) << profile;
      std::ofstream(dir + name + ".expect") << Expectation(openvpn_model::ReadConfig(profile)) << "\n";
    }
    return 0;
  }
  std::cerr << "usage: openvpn_model_probe generate DIR COUNT SEED | directives DIR | accepted DIR COUNT SEED | "
               "judge MANAGEMENT < OUTPUT | read FILE | classify < OUTPUT\n";
  return 2;
}
