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
};

// OpenVPN on Windows only; elsewhere profiles carry it as "setenv opt".
constexpr std::string_view kWindowsOnly = "block-outside-dns";

// Writes the two profiles of the "directives" command; false when an
// allowed directive has no sample here.
bool WriteDirectiveProbes(const std::string& dir) {
  std::string top = "client\n";
  std::string connection = "client\n<connection>\n";
  size_t connection_lines = 0;
  for (const sessions::AllowedDirective& directive : sessions::kAllowedDirectives) {
    if (directive.name == kWindowsOnly) continue;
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
  std::cerr << "usage: openvpn_model_probe generate DIR COUNT SEED | directives DIR | read FILE | classify < OUTPUT\n";
  return 2;
}
