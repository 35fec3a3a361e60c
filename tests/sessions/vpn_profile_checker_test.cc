#include "sessions/vpn_profile_checker.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/loglevel.h"
#include "sessions/profile_policy.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

using host::LogLevel;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::WriteFile;

constexpr ProfileVerdict kAccepted = ProfileVerdict::kAccepted;
constexpr ProfileVerdict kRefused = ProfileVerdict::kRefused;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Each line followed by `eol`.
std::string Lines(std::initializer_list<std::string_view> lines, std::string_view eol = "\n") {
  std::string text;
  for (std::string_view line : lines) text.append(line).append(eol);
  return text;
}

std::string Repeat(std::string_view line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line;
  return text;
}

// Base64-looking lines of 64 characters, different for each seed.
std::vector<std::string> Base64Lines(int count, unsigned seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line;
    for (int c = 0; c < 64; ++c) {
      seed = seed * 1103515245u + 12345u;
      line += kAlphabet[(seed >> 16) % kAlphabet.size()];
    }
    lines.push_back(line);
  }
  return lines;
}

void AddPemBlock(std::vector<std::string>& lines, std::string_view tag, std::string_view kind, int count,
                 unsigned seed) {
  lines.push_back("<" + std::string(tag) + ">");
  lines.push_back("-----BEGIN " + std::string(kind) + "-----");
  for (std::string& line : Base64Lines(count, seed)) lines.push_back(line);
  lines.push_back("-----END " + std::string(kind) + "-----");
  lines.push_back("</" + std::string(tag) + ">");
}

// A client profile as a VPN provider hands it out: comments at the top,
// the usual directives, and inline ca, cert, key and tls-auth.
std::string ClientProfile(std::string_view eol) {
  std::vector<std::string> lines = {
      "# Brenvik VPN client profile",
      "# Generated for alice@example.com",
      "",
      "client",
      "dev tun",
      "proto udp",
      "remote vpn.example.com 1194",
      "resolv-retry infinite",
      "nobind",
      "persist-key",
      "persist-tun",
      "remote-cert-tls server",
      "cipher AES-256-GCM",
      "auth SHA256",
      "key-direction 1",
      "verb 3",
      "auth-user-pass",
  };
  AddPemBlock(lines, "ca", "CERTIFICATE", 20, 1);
  AddPemBlock(lines, "cert", "CERTIFICATE", 18, 2);
  AddPemBlock(lines, "key", "PRIVATE KEY", 26, 3);
  lines.push_back("<tls-auth>");
  lines.push_back("#");
  lines.push_back("# 2048 bit OpenVPN static key");
  lines.push_back("#");
  lines.push_back("-----BEGIN OpenVPN Static key V1-----");
  for (int i = 0; i < 16; ++i) lines.push_back("0123456789abcdef0123456789abcdef");
  lines.push_back("-----END OpenVPN Static key V1-----");
  lines.push_back("</tls-auth>");
  std::string text;
  for (const std::string& line : lines) text.append(line).append(eol);
  return text;
}

// A "<ca>" block with `content` lines between the tag lines.
std::string CaBlock(int content) {
  return "<ca>\n" + Repeat("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n", content) + "</ca>\n";
}

// Most cases below judge lines and blocks, in fragments that name no
// server; the rule that a whole profile must name one (NamesAServer below)
// refuses each such fragment on its own, and is set aside here.
ProfileCheck CheckFragment(std::string_view profile) {
  ProfileCheck check = CheckProfileBytes(profile);
  if (check.refusals == std::vector<std::string>{std::string(profile_policy::kNoRemoteRefusal)}) {
    return ProfileCheck{kAccepted, std::move(check.leftover), {}, {}, {}};
  }
  return check;
}

struct Case {
  const char* name;
  std::string profile;
  ProfileVerdict verdict;
  std::string leftover;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileCheck check = CheckFragment(c.profile);
    EXPECT_EQ(c.verdict, check.verdict);
    EXPECT_EQ(c.leftover, check.leftover);
  }
}

// The results that the written rules give and the sound check keeps.
TEST(VpnProfileChecker, EdgeCases) {
  ExpectCases({
      {"client profile, LF", ClientProfile("\n"), kAccepted, ""},
      {"client profile, CR LF", ClientProfile("\r\n"), kAccepted, ""},
      {"route-up", Lines({"client", "route-up /x.sh"}), kRefused, "route-up /x.sh\n"},
      {"client-connect", Lines({"client-connect /x.sh"}), kRefused, "client-connect /x.sh\n"},
      {"auth-user-pass-verify", Lines({"auth-user-pass-verify /x.sh via-env"}), kRefused,
       "auth-user-pass-verify /x.sh via-env\n"},
      {"route and verb alone", Lines({"route", "verb"}), kAccepted, ""},
      {"verbose", Lines({"verbose"}), kRefused, "verbose\n"},
      {"dev and dev-type", Lines({"dev tun", "dev-type tun", "dev\ttun"}), kAccepted, ""},
      {"indented, two blanks", Lines({"  remote  host 1194", "\t\tverb  3", " \tnobind"}), kAccepted, ""},
      {"capital letter", Lines({"Remote host 1194"}), kRefused, "Remote host 1194\n"},
      {"double dash", Lines({"--remote host 1194"}), kRefused, "--remote host 1194\n"},
      {"comment between directives", Lines({"client", "# note", "dev tun"}), kAccepted, ""},
      {"hash alone", Lines({"client", "#", "dev tun"}), kAccepted, ""},
      {"hash and a blank", Lines({"# "}), kAccepted, ""},
      {"comment on a last line without line end", "client\n# note", kAccepted, ""},
      {"comment on a last line with line end", "client\n# note\n", kAccepted, ""},
      {"semicolon", Lines({";remote host 1194", "  ;plugin /tmp/x.so", "\f# up /x.sh"}), kAccepted, ""},
      {"non-ASCII letters", Lines({"\xC3\xA9\xC3\xA9\xC3\xA9"}), kAccepted, "\xC3\xA9\xC3\xA9\xC3\xA9\n"},
      {"non-ASCII and one ASCII letter", Lines({"\xC3\xA9x\xC3\xA9"}), kRefused, "\xC3\xA9x\xC3\xA9\n"},
      {"non-ASCII line, then a comment", Lines({"\xC3\xA9\xC3\xA9", "# c"}), kAccepted, "\xC3\xA9\xC3\xA9\n"},
      {"comment, then a non-ASCII line", Lines({"# c", "\xC3\xA9\xC3\xA9"}), kAccepted, "\xC3\xA9\xC3\xA9\n"},
      {"second ca block, other content", Lines({"<ca>", "AAAA", "</ca>", "<ca>", "BBBB", "</ca>"}), kAccepted, ""},
      {"second ca block, same content", Lines({"<ca>", "AAAA", "</ca>", "verb 3", "<ca>", "AAAA", "</ca>"}), kAccepted,
       ""},
      {"line between two blocks", Lines({"<ca>", "AAAA", "</ca>", "up /x.sh", "<ca>", "AAAA", "</ca>"}), kRefused,
       "up /x.sh\n"},
      {"499 lines of content", CaBlock(499), kAccepted, ""},
      {"500 lines of content", CaBlock(500), kRefused, CaBlock(500)},
      {"text after the closing tag", Lines({"<ca>", "AAAA", "</ca> x"}), kRefused, " x\n"},
      {"blanks after the closing tag", Lines({"<ca>", "AAAA", "</ca>   "}), kAccepted, ""},
      {"indented tags", Lines({"  <ca>", "AAAA", "\t</ca>"}), kAccepted, ""},
      {"empty block on one line", Lines({"<ca></ca>", "client"}), kAccepted, ""},
      {"tls-crypt block", Lines({"<tls-crypt>", "AAAA", "</tls-crypt>"}), kAccepted, ""},
      {"secret block", Lines({"<secret>", "AAAA", "</secret>"}), kRefused, "<secret>\nAAAA\n</secret>\n"},
      {"a block of every kind, twice",
       Lines({"<ca>", "A", "</ca>", "<cert>", "B", "</cert>", "<key>", "C", "</key>", "<tls-auth>", "D", "</tls-auth>",
              "<tls-crypt>", "E", "</tls-crypt>", "<tls-crypt-v2>", "F", "</tls-crypt-v2>", "<extra-certs>", "G",
              "</extra-certs>", "<peer-fingerprint>", "H", "</peer-fingerprint>", "<auth-user-pass>", "alice",
              "s3cret", "</auth-user-pass>", "<connection>", "remote a 1194", "</connection>", "<ca>", "I", "</ca>",
              "<auth-user-pass>", "bob", "</auth-user-pass>", "<connection>", "remote b 443 tcp", "</connection>"}),
       kAccepted, ""},
      {"a refused line after the fourth block", Lines({"<ca>", "A", "</ca>", "<ca>", "B", "</ca>", "<ca>", "C", "</ca>",
                                                       "<key>", "D", "</key>", "up /x.sh"}),
       kRefused, "up /x.sh\n"},
      {"directives, CR line ends", Lines({"client", "# note", "dev tun", "verb 3"}, "\r"), kAccepted, ""},
      {"route-up, CR line ends", Lines({"client", "route-up /x.sh"}, "\r"), kRefused, "route-up /x.sh\n"},
      {"blank lines only", Lines({"", "  ", "\t", ""}, "\r\n"), kAccepted, ""},
  });
}

// Where the written rules could be bypassed, one or more cases per rule.
TEST(VpnProfileChecker, SoundRules) {
  const std::string long_remote = "remote " + std::string(248, 'a');  // 255 bytes
  ExpectCases({
      // 1. Other occurrences are removed only where they begin a line, and only whole.
      {"comment text inside another comment", Lines({"#a", "#b #a", "plugin /tmp/x.so"}), kRefused,
       "plugin /tmp/x.so\n"},
      {"directive text inside another line",
       Lines({"client", "remote vpn.example.com 1194 #client", "plugin /tmp/x.so"}), kRefused, "plugin /tmp/x.so\n"},
      {"block text after other text on a line",
       Lines({"<ca>", "plugin /tmp/x.so", "</ca>", "route 10.0.0.0 255.0.0.0 <ca>", "plugin /tmp/x.so", "</ca>"}),
       kRefused,
       "plugin /tmp/x.so\n</ca>\n"},
      {"rest of a closing line opens no block", Lines({"<ca>", "AAAA", "</ca><cert>", "plugin /tmp/x.so", "</cert>"}),
       kRefused, "<cert>\nplugin /tmp/x.so\n</cert>\n"},
      {"a last line is never cut out of another", "clientdev tun\nclient", kRefused, "clientdev tun\n"},
      {"comments anywhere", Lines({"", "#a", "x", "", "#a", "y", "#a"}), kRefused, "x\ny\n"},
      // 2. A block opens only on a line that holds nothing but the tag.
      {"text after the opening tag", Lines({"<ca>x", "plugin /tmp/x.so", "</ca>"}), kRefused,
       "<ca>x\nplugin /tmp/x.so\n</ca>\n"},
      {"blank and text after the opening tag", Lines({"<ca> x", "AAAA", "</ca>"}), kRefused, "<ca> x\nAAAA\n</ca>\n"},
      {"comment after the opening tag", Lines({"<ca> # note", "AAAA", "</ca>"}), kRefused,
       "<ca> # note\nAAAA\n</ca>\n"},
      {"blanks after the opening tag", Lines({"<ca> \t", "AAAA", "</ca>"}), kAccepted, ""},
      {"blanks inside the one-line form", Lines({"<ca> \t</ca>"}), kAccepted, ""},
      {"another tag's closing tag", Lines({"<ca></cert>"}), kRefused, "<ca></cert>\n"},
      // 3. No line inside a block may begin with "<".
      {"tag line inside a block", Lines({"<ca>", "AAAA", "<cert>", "</ca>"}), kRefused, "<ca>\nAAAA\n<cert>\n</ca>\n"},
      {"closing tag after a vertical tab", Lines({"<ca>", "AAAA", "\v</ca>", "plugin /tmp/x.so", "</ca>"}), kRefused,
       "<ca>\nAAAA\n\v</ca>\nplugin /tmp/x.so\n</ca>\n"},
      {"a later opening line may begin the block", Lines({"<ca>", "<ca>", "AAAA", "</ca>"}), kRefused, "<ca>\n\n"},
      // 4. Lines longer than 255 bytes.
      {"255 bytes", Lines({long_remote}), kAccepted, ""},
      {"256 bytes", Lines({"client", long_remote + "a", "verb 3"}), kRefused, long_remote + "a"},
      {"255 bytes and CR LF", Lines({long_remote}, "\r\r\n"), kAccepted, ""},
      {"NUL inside a long line", Lines({"route" + std::string(1, '\0') + std::string(250, ' ') + "plugin /tmp/x.so"}),
       kRefused, "route" + std::string(1, '\0') + std::string(250, ' ') + "plugin /tmp/x.so"},
      {"long line inside a block", Lines({"<ca>", std::string(300, 'A'), "</ca>"}), kRefused, std::string(300, 'A')},
      {"byte-order mark counts in the first line", std::string(kBom) + Lines({long_remote}), kRefused, long_remote},
      // 5. A lone carriage return on a line with a tag.
      {"lone CR after an opening tag", Lines({"<ca>\rplugin /tmp/x.so", "</ca>"}), kRefused, "<ca>\rplugin /tmp/x.so"},
      {"lone CR before a closing tag", Lines({"<ca>", "AAAA", "x\r</ca>", "plugin /tmp/x.so", "</ca>"}), kRefused,
       "x\r</ca>"},
      {"block with CR line ends", Lines({"client", "<ca>", "AAAA", "</ca>"}, "\r"), kRefused,
       "client\r<ca>\rAAAA\r</ca>"},
      {"CR runs before the line feed", Lines({"<ca>", "AAAA", "</ca>"}, "\r\r\n"), kAccepted, ""},
      // 6. Directives that would read a file.
      {"auth-user-pass alone", Lines({"auth-user-pass", "auth-user-pass  # ask"}), kAccepted, ""},
      {"auth-user-pass with a file", Lines({"auth-user-pass /etc/shadow"}), kRefused, "auth-user-pass /etc/shadow\n"},
      {"auth-user-pass, file after a lone CR", Lines({"auth-user-pass\rroute"}), kRefused, "auth-user-pass\n"},
      {"auth-user-pass with a quoted nothing", Lines({"auth-user-pass \"\""}), kRefused, "auth-user-pass \"\"\n"},
      {"http-proxy without credentials", Lines({"http-proxy proxy.example.com 8080", "http-proxy-retry"}), kAccepted,
       ""},
      {"http-proxy auto without credentials",
       Lines({"http-proxy proxy.example.com 8080 auto", "http-proxy p 80 auto-nct ntlm"}), kRefused,
       "http-proxy proxy.example.com 8080 auto\nhttp-proxy p 80 auto-nct ntlm\n"},
      {"http-proxy auto with a credentials block",
       Lines({"http-proxy proxy.example.com 8080 auto", "http-proxy p 80 auto-nct ntlm", "<http-proxy-user-pass>",
              "alice", "s3cret", "</http-proxy-user-pass>"}),
       kAccepted, ""},
      {"http-proxy with a file", Lines({"http-proxy proxy.example.com 8080 /root/pass basic"}), kRefused,
       "http-proxy proxy.example.com 8080 /root/pass basic\n"},
      {"http-proxy with quotes", Lines({"http-proxy \"p 80\" auto /root/pass"}), kRefused,
       "http-proxy \"p 80\" auto /root/pass\n"},
      {"http-proxy with a tag", Lines({"http-proxy host 80 <ca>", "AAAA", "</ca>"}), kRefused,
       "http-proxy host 80 <ca>\nAAAA\n</ca>\n"},
      {"http-proxy, file after a vertical tab", Lines({"http-proxy host 80\v/root/pass"}), kRefused,
       "http-proxy host 80\v/root/pass\n"},
      // 7. A byte-order mark at the very start.
      {"byte-order mark", std::string(kBom) + ClientProfile("\r\n"), kAccepted, ""},
      {"byte-order mark elsewhere", "client\n" + std::string(kBom) + "dev tun\n", kRefused,
       std::string(kBom) + "dev tun\n"},
  });
}

// Blank lines are removed only to shape the leftover, as the written steps
// do, and never join two lines.
TEST(VpnProfileChecker, LeftoverShape) {
  ExpectCases({
      {"blank lines at the top", Lines({"", "", "x"}), kRefused, "x\n"},
      {"indentation of the first line stays", Lines({"", "  x"}), kRefused, "  x\n"},
      {"the top run removed elsewhere too", Lines({" ", "x", " ", "y"}), kRefused, "x\ny\n"},
      {"one blank line between lines stays", Lines({"x", "", "y"}), kRefused, "x\n\ny\n"},
      {"two blank lines between lines go", Lines({"x", "", "", "y"}), kRefused, "x\ny\n"},
      {"runs collapse in order", "a\n\n\nb\n\n\n\nc\n", kRefused, "a\nb\n\nc\n"},
      {"a top blank line is removed elsewhere only as a whole line", Lines({"", "x  ", "y"}), kRefused, "x  \ny\n"},
  });
}

TEST(VpnProfileChecker, EmptyProfiles) {
  for (const std::string& profile : {std::string(), std::string(kBom)}) {
    SCOPED_TRACE(profile.size());
    EXPECT_EQ((ProfileCheck{ProfileVerdict::kEmpty, "", "", "", {}}), CheckProfileBytes(profile));
  }
}

TEST(VpnProfileChecker, ReasonOfALineThatRefusesTheProfile) {
  struct ReasonCase {
    const char* name;
    std::string profile;
    std::string reason;
  };
  const ReasonCase kCases[] = {
      {"ordinary leftover", Lines({"up /x.sh"}), ""},
      {"long line", Lines({"client", std::string(256, 'a')}), "line 2 is longer than 255 bytes"},
      {"lone CR", Lines({"<ca>\rx"}), "line 1 holds a tag and a carriage return inside the line"},
  };
  for (const ReasonCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason, CheckFragment(c.profile).reason);
  }
}

// What a refusal says names places, directives and tags, and why, never
// the content of a refused block or a directive's arguments.
TEST(VpnProfileChecker, RefusalsExplainThemselvesAndHoldNoSecret) {
  const std::string kBrokenBlock =
      "breaks the block rules (its tag alone on its line, no line inside that begins with \"<\", at most 499 lines, "
      "no NUL byte in <connection>)";
  std::string many;
  for (int i = 0; i < 25; ++i) many += "setenv SECRET_" + std::to_string(i) + " value\n";
  std::vector<std::string> many_refusals;
  for (int i = 0; i < 20; ++i) {
    many_refusals.push_back("line " + std::to_string(i + 2) +
                            ": \"setenv\" is not allowed with these arguments: it changes the environment");
  }
  many_refusals.push_back("and 5 more");
  struct RefusalCase {
    const char* name;
    std::string profile;
    std::vector<std::string> refusals;
  };
  const RefusalCase kCases[] = {
      {"a directive's arguments", Lines({"client", "plugin /tmp/secret.so", "verb 3"}),
       {"line 2: \"plugin\" is not allowed: it runs or loads code"}},
      {"a block of an unknown kind and a line after it",
       Lines({"client", "<secret>", "6acef03f62675b4b1bbd03e53b187727", "</secret>", "writepid /x"}),
       {"lines 2-4: <secret> is not allowed: it is not an inline block the service takes",
        "line 5: \"writepid\" is not allowed: it reads or writes a file that root would open"}},
      {"a block that a line inside could end",
       Lines({"<key>", "6acef03f62675b4b", "<cert>", "6acef03f62675b4b", "</key>"}),
       {"lines 1-5: <key> is not allowed: it " + kBrokenBlock}},
      {"a block never closed", Lines({"client", "<key>", "6acef03f62675b4b", "s3cret"}),
       {"line 2: <key> is not allowed: it is never closed"}},
      {"text after an opening tag", Lines({"<key>x", "6acef03f62675b4b", "</key>"}),
       {"lines 1-3: <key> is not allowed: it " + kBrokenBlock}},
      {"a line inside a connection block",
       Lines({"<connection>", "remote a 1194", "verb 3", "up /tmp/secret.sh", "</connection>"}),
       {"line 3: \"verb\" is not allowed: it cannot stand inside a <connection> block",
        "line 4: \"up\" is not allowed: it runs or loads code"}},
      {"the rest of a closing tag line", Lines({"<ca>", "AAAA", "</ca> junk"}),
       {"line 3: \"junk\" is not allowed: it is not on the allow-list"}},
      {"a word that is no option name", Lines({"client", "x\x1b[2Jy\x7f hunter2", "Verb 3", "\"up\" /tmp/secret.sh"}),
       {"line 2: this line is not allowed: it is not on the allow-list", "line 3: this line is not allowed: it is not on the allow-list",
        "line 4: this line is not allowed: it runs or loads code"}},
      {"a long unknown word", Lines({"client", std::string(25, 'k') + " v", std::string(24, 'k')}),
       {"line 2: this line is not allowed: it is not on the allow-list",
        "line 3: \"" + std::string(24, 'k') + "\" is not allowed: it is not on the allow-list"}},
      {"a long known name", Lines({"management-forget-disconnect"}),
       {"line 1: \"management-forget-disconnect\" is not allowed: it talks to a management port"}},
      {"a key pasted without its tags",
       Lines({"-----BEGIN OpenVPN Static key V1-----", "a6acef03f62675b4b1bbd03e53b18772", "0123456789abcdef"}),
       {"line 1: this line is not allowed: it is not on the allow-list", "line 2: this line is not allowed: it is not on the allow-list",
        "line 3: this line is not allowed: it is not on the allow-list"}},
      {"a quoted opening tag", Lines({"\"<key>\"", "6acef03f62675b4b", "</key>"}),
       {"lines 1-3: <key> is not allowed: it " + kBrokenBlock}},
      {"lines after a lone CR count once", "client\rup /x.sh\r\nverb 3\nplugin /x.so\n",
       {"line 1: \"up\" is not allowed: it runs or loads code",
        "line 3: \"plugin\" is not allowed: it runs or loads code"}},
      {"many lines are counted", "client\n" + many, many_refusals},
      {"a line that refused the profile on its own", Lines({"client", "auth-user-pass " + std::string(300, 'p')}), {}},
      {"accepted", Lines({"client", "dev tun"}), {}},
  };
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProfileCheck check = CheckFragment(c.profile);
    EXPECT_EQ(c.refusals, check.refusals);
    if (check.reason.empty()) {
      std::string joined;
      for (const std::string& refusal : c.refusals) joined += (joined.empty() ? "" : "; ") + refusal;
      EXPECT_EQ(joined, check.summary);
    } else {
      EXPECT_EQ(check.reason, check.summary);
    }
    for (const char* secret : {"secret.", "s3cret", "6acef03f", "a6acef", "0123", "value", "hunter2", "pppp"}) {
      EXPECT_EQ(std::string::npos, check.summary.find(secret)) << secret;
    }
  }
}

// Each line refused with the reason that a refusal gives for it: what it
// could make OpenVPN, running as root, do.
TEST(VpnProfileChecker, DangerousFormsAndTheirReasons) {
  constexpr std::string_view kCode = "runs or loads code";
  constexpr std::string_view kFile = "reads or writes a file that root would open";
  constexpr std::string_view kTerminal = "needs a terminal";
  constexpr std::string_view kManagement = "talks to a management port";
  constexpr std::string_view kEnvironment = "changes the environment";
  constexpr std::string_view kControl = "gives up the service's control of the process";
  constexpr std::string_view kUnknown = "is not on the allow-list";
  constexpr std::string_view kUnreadable = "has arguments that OpenVPN cannot read (an open quote, a stray backslash)";
  constexpr std::string_view kArguments = "has arguments that are not allowed";
  constexpr std::string_view kListens =
      "makes OpenVPN listen for a peer on every interface, and the service runs OpenVPN as a client only";
  constexpr std::string_view kPrivilegedPort =
      "binds a local port below 1024 (or one given by name), which only root may: leave it out or use a number of "
      "1024 or above";
  constexpr std::string_view kProxyPrompt =
      "has OpenVPN ask on the console for the proxy's user name and password: give them in an "
      "<http-proxy-user-pass> block (above any <connection> block that names the proxy)";
  struct FormCase {
    std::string line;
    std::string_view why;
  };
  const FormCase kCases[] = {
      {"up /tmp/x.sh", kCode},
      {"down /tmp/x.sh", kCode},
      {"route-up /tmp/x.sh", kCode},
      {"route-pre-down /tmp/x.sh", kCode},
      {"ipchange /tmp/x.sh", kCode},
      {"learn-address /tmp/x.sh", kCode},
      {"client-connect /tmp/x.sh", kCode},
      {"client-disconnect /tmp/x.sh", kCode},
      {"tls-verify /tmp/x.sh", kCode},
      {"auth-user-pass-verify /tmp/x.sh via-env", kCode},
      {"script-security 2", kCode},
      {"plugin /tmp/x.so", kCode},
      {"win-sys C:\\Users\\bob\\bin", kCode},
      {"win-sys env", kCode},
      {"engine dynamic", kCode},
      {"providers legacy default", kCode},
      {"pkcs11-providers /tmp/x.so", kCode},
      {"iproute /tmp/x", kCode},
      {"\"up\" /tmp/x.sh", kCode},
      {"--up /tmp/x.sh", kCode},
      {"setenv opt up /tmp/x.sh", kCode},
      {"ca /etc/shadow", kFile},
      {"cert client.crt", kFile},
      {"key client.key", kFile},
      {"tls-auth ta.key 1", kFile},
      {"tls-crypt tc.key", kFile},
      {"tls-crypt-v2 client.key", kFile},
      {"extra-certs chain.pem", kFile},
      {"dh dh.pem", kFile},
      {"pkcs12 client.p12", kFile},
      {"secret static.key", kFile},
      {"crl-verify crl.pem", kFile},
      {"askpass /root/pass", kFile},
      {"auth-user-pass /etc/shadow", kFile},
      {"auth-user-pass stdin", kFile},
      {"setenv opt auth-user-pass /etc/shadow", kFile},
      {"http-proxy proxy.example.com 8080 /root/pass basic", kFile},
      {"http-proxy proxy.example.com 8080 stdin", kFile},
      {"socks-proxy proxy.example.com 1080 /root/pass", kFile},
      // For socks-proxy the third word is always a file, "auto" included.
      {"socks-proxy proxy.example.com 1080 auto", kFile},
      {"socks-proxy proxy.example.com 1080 \"auto-nct\"", kFile},
      {"setenv opt socks-proxy proxy.example.com 1080 auto", kFile},
      // Without an <http-proxy-user-pass> block, auto asks on the console.
      {"http-proxy proxy.example.com 8080 auto", kProxyPrompt},
      {"http-proxy proxy.example.com 8080 'auto-nct' ntlm", kProxyPrompt},
      {"setenv opt http-proxy proxy.example.com 8080 auto", kProxyPrompt},
      // The client role only: nothing that listens or binds a privileged port.
      {"proto tcp-server", kListens},
      {"proto tcp4-server", kListens},
      {"proto \"tcp6-server\"", kListens},
      {"remote vpn.example.com 443 tcp-server", kListens},
      {"setenv opt proto tcp-server", kListens},
      {"proto sctp", kArguments},
      {"proto udp tcp", kArguments},
      {"remote vpn.example.com 1194 udp extra", kArguments},
      {"remote", kArguments},
      {"lport 53", kPrivilegedPort},
      {"lport 1023", kPrivilegedPort},
      {"lport domain", kPrivilegedPort},
      {"lport 65536", kPrivilegedPort},
      {"lport 99999999999999999999", kPrivilegedPort},
      {"log /etc/cron.d/x", kFile},
      {"log-append /etc/cron.d/x", kFile},
      {"status /etc/cron.d/x 10", kFile},
      {"writepid /etc/x", kFile},
      {"cd /root", kFile},
      {"chroot /tmp", kFile},
      {"tmp-dir /tmp", kFile},
      {"config /root/other.ovpn", kFile},
      {"replay-persist /etc/x", kFile},
      {"genkey secret /etc/x", kFile},
      {"dev-node /dev/sda", kFile},
      {"auth-retry interact", kTerminal},
      {"static-challenge \"PIN\" 1", kTerminal},
      {"management 127.0.0.1 7505", kManagement},
      {"management-hold", kManagement},
      {"management-query-passwords", kManagement},
      {"setenv PATH /tmp", kEnvironment},
      {"setenv-safe FOO bar", kEnvironment},
      {"setenv opt setenv opt verb 3", kEnvironment},
      {"daemon", kControl},
      {"user nobody", kControl},
      {"setcon unconfined_t", kControl},
      {"verbose", kUnknown},
      {"setenv opt no-such-option", kUnknown},
      {"auth-user-pass \"\"", kFile},
      {"auth-user-pass my\\ file", kFile},
      {"http-proxy \"p 80\" auto /root/pass", kFile},
      {"http-proxy p 80 'pass' \"basic\"", kFile},
      {"setenv opt auth-user-pass \"/etc/shadow\"", kFile},
      {"auth-retry 'interact'", kTerminal},
      {"auth-retry \"inter\\\"act\"", "has arguments that are not allowed"},
      {"auth-user-pass \"/etc/shadow", kUnreadable},
      {"http-proxy p 80 auto \\q", kUnreadable},
      {"auth-retry sometimes", "has arguments that are not allowed"},
  };
  for (const FormCase& c : kCases) {
    SCOPED_TRACE(c.line);
    const ProfileCheck check = CheckFragment(Lines({"client", c.line}));
    EXPECT_EQ(kRefused, check.verdict);
    ASSERT_EQ(1u, check.refusals.size());
    EXPECT_TRUE(check.refusals[0].ends_with(": it " + std::string(c.why))) << check.refusals[0];
  }
}

// The directives that client profiles commonly hold, and their harmless
// argument forms; and what stands inside a <connection> block.
TEST(VpnProfileChecker, AllowedForms) {
  ExpectCases({
      {"timers", Lines({"ping 10", "ping-restart 60", "ping-exit 120", "keepalive 10 60", "connect-retry 5 300",
                        "connect-retry-max 3", "connect-timeout 10", "server-poll-timeout 4", "hand-window 60",
                        "tran-window 3600", "inactive 3600", "reneg-sec 0", "reneg-bytes 0", "reneg-pkts 0"}),
       kAccepted, ""},
      {"Windows adapter settings", Lines({"block-outside-dns", "register-dns", "ip-win32 dynamic 0 3600",
                                          "windows-driver wintun", "dhcp-release", "dhcp-renew", "tap-sleep 2",
                                          "route-method exe"}),
       kAccepted, ""},
      {"sockets", Lines({"float", "fast-io", "sndbuf 393216", "rcvbuf 393216", "nobind", "lport 0", "port 1194",
                         "proto tcp-client", "remote 2001:db8::1 443 tcp6", "remote-random-hostname"}),
       kAccepted, ""},
      {"security", Lines({"verify-x509-name vpn.example.com name", "tls-version-min 1.2 or-highest",
                          "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384", "tls-ciphersuites TLS_AES_256_GCM_SHA384",
                          "tls-client", "data-ciphers AES-256-GCM:CHACHA20-POLY1305",
                          "data-ciphers-fallback AES-256-CBC",
                          "remote-cert-ku a0 88", "remote-cert-eku \"TLS Web Server Authentication\"",
                          "ns-cert-type server", "auth-nocache"}),
       kAccepted, ""},
      {"routing and DNS", Lines({"redirect-gateway def1 bypass-dhcp", "route-metric 50", "route-nopull",
                                 "route 10.0.0.0 255.0.0.0", "route-ipv6 2001:db8::/32", "block-ipv6",
                                 "pull-filter ignore \"route-gateway\"", "dhcp-option DNS 10.8.0.1", "pull",
                                 "topology subnet"}),
       kAccepted, ""},
      {"compression and the rest", Lines({"compress lz4-v2", "allow-compression no", "push-peer-info",
                                          "setenv opt block-outside-dns", "setenv opt tls-version-min 1.2",
                                          "auth-retry nointeract", "auth-retry none", "key-direction 1", "verb 3",
                                          "mute 20", "tun-mtu 1500", "mssfix 1450", "persist-remote-ip"}),
       kAccepted, ""},
      {"quoted arguments that are checked", Lines({"http-proxy \"proxy.example.com\" '3128' \"auto\"",
                                                   "<http-proxy-user-pass>", "alice", "s3cret", "</http-proxy-user-pass>",
                                                   "auth-retry \"nointeract\"", "auth-user-pass ;\"x", "auth-user-pass \\ # escaped blank",
                                                   "setenv opt verify-x509-name \"CN=vpn.example.com\" subject",
                                                   "setenv opt pull-filter ignore \"route \\\"x\\\"\""}),
       kAccepted, ""},
      {"proxies", Lines({"http-proxy proxy.example.com 3128", "http-proxy proxy.example.com 3128 auto-nct ntlm",
                         "http-proxy-option VERSION 1.1", "http-proxy-option AGENT Mozilla/5.0",
                         "socks-proxy 127.0.0.1 1080", "socks-proxy 127.0.0.1", "<http-proxy-user-pass>", "alice",
                         "s3cret", "</http-proxy-user-pass>"}),
       kAccepted, ""},
      {"a connection block with its own options",
       Lines({"<http-proxy-user-pass>", "alice", "s3cret", "</http-proxy-user-pass>", "<connection>", "# the office",
              "remote vpn.example.com 1194 udp", "", "connect-retry 2",
              "http-proxy proxy.example.com 3128 auto", "float", "explicit-exit-notify 2", "</connection>"}),
       kAccepted, ""},
      {"a file argument inside a connection block",
       Lines({"<connection>", "remote a 1", "http-proxy p 80 /root/pass", "</connection>"}), kRefused,
       "http-proxy p 80 /root/pass\n\n"},
      {"a NUL byte joins a connection line to the next",
       Lines({"<connection>", "http-proxy p 80 " + std::string(1, '\0'), "nobind", "</connection>"}), kRefused,
       "<connection>\n</connection>\n"},
      {"a NUL byte in a data block", Lines({"<ca>", "AAAA" + std::string(1, '\0'), "</ca>"}), kAccepted, ""},
      {"a block inside a connection block",
       Lines({"<connection>", "remote a 1", "<ca>", "AAAA", "</ca>", "</connection>"}), kRefused,
       "<connection>\n\n</connection>\n"},
      {"harmless options of appliance and provider exports",
       Lines({"disable-dco", "route-gateway 10.8.0.1", "redirect-private def1", "replay-window 64 15", "tun-ipv6",
              "socks-proxy-retry", "http-proxy-timeout 5", "comp-noadapt", "allow-recursive-routing", "tls-exit",
              "auth-token-user dXNlcg==", "ncp-ciphers AES-256-GCM:AES-128-GCM", "bind ipv6only", "local 192.0.2.7",
              "setenv FORWARD_COMPATIBLE 1", "setenv PUSH_PEER_INFO", "setenv REMOTE_RANDOM_HOSTNAME",
              "setenv SERVER_POLL_TIMEOUT 4", "<connection>", "remote a 1", "local 192.0.2.7", "bind",
              "socks-proxy-retry", "http-proxy-timeout 5", "</connection>"}),
       kAccepted, ""},
      {"the dns option", Lines({"dns search-domains corp.example.com example.com",
                                "dns server 0 address 10.8.0.1 [fd00::1]:5353 10.8.0.2:53",
                                "dns server -1 address 2001:db8::53", "dns server 0 resolve-domains corp.example.com",
                                "dns server 0 dnssec optional", "dns server 0 transport DoT",
                                "dns server 0 sni dns.example.com", "dns server 0 port 853"}),
       kAccepted, ""},
      {"inline PKCS#12 bundle and revocation list",
       Lines({"<pkcs12>", "MIIKCQIBAzCCCc8GCSqGSIb3DQEHAaCCCcAEggm8MIIJuDCCBG8GCSqGSIb3DQEH", "</pkcs12>",
              "<crl-verify>", "-----BEGIN X509 CRL-----", "MIIBzDCBtQIBATANBgkqhkiG9w0BAQsFADASMRAwDgYDVQQDDAdFYXN5",
              "-----END X509 CRL-----", "</crl-verify>"}),
       kAccepted, ""},
  });
}

// The forms of the options above that stay refused, each with its reason.
TEST(VpnProfileChecker, HarmlessOptionsOnlyInTheirHarmlessForms) {
  constexpr std::string_view kArguments = "has arguments that are not allowed";
  constexpr std::string_view kEnvironment = "changes the environment";
  struct Case {
    std::string line;
    std::string_view why;
  };
  const Case kCases[] = {
      // Variables that reach the scripts' environment, or a name with the wrong arguments.
      {"setenv FORWARD_COMPATIBLE 0", kEnvironment},
      {"setenv PUSH_PEER_INFO 1", kEnvironment},
      {"setenv SERVER_POLL_TIMEOUT", kEnvironment},
      {"setenv script_type up", kEnvironment},
      {"setenv opt setenv FORWARD_COMPATIBLE 1", kEnvironment},
      // Values that are not plain addresses, names or settings.
      {"dns server 0 address 10.8.0.1;id", kArguments},
      {"dns server 0 address $(id)", kArguments},
      {"dns search-domains -x.example.com", kArguments},
      {"dns search-domains a..b", kArguments},
      {"dns server 0 sni dns.example.com/x", kArguments},
      {"dns server 0 dnssec maybe", kArguments},
      {"dns server 0 transport HTTP", kArguments},
      {"dns server 999 address 10.8.0.1", kArguments},
      {"dns server 0 port 0", kArguments},
      {"dns server 0 frobnicate 1", kArguments},
      {"dns server 0", kArguments},
      {"dns", kArguments},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const ProfileCheck check = CheckFragment(Lines({"client", c.line}));
    EXPECT_EQ(kRefused, check.verdict);
    ASSERT_EQ(1u, check.refusals.size());
    EXPECT_TRUE(check.refusals[0].ends_with(": it " + std::string(c.why))) << check.refusals[0];
  }
}

// Words a user can act on: what replaces an option OpenVPN no longer has,
// what to do with a DNS helper script; and which refusals are a matter of
// security (what a profile could use against the host) and which are plain
// mistakes.
TEST(VpnProfileChecker, RefusalsSayWhatToDo) {
  struct Case {
    std::string line;
    std::string refusal;
    bool security;
  };
  const Case kCases[] = {
      {"tls-remote vpn.example.com",
       "line 2: \"tls-remote\" is not allowed: it was removed from OpenVPN: use \"verify-x509-name NAME name\" instead",
       false},
      {"keysize 256", "line 2: \"keysize\" is not allowed: it was removed from OpenVPN: delete the line (the cipher "
                      "decides the key's size)",
       false},
      {"ncp-disable", "line 2: \"ncp-disable\" is not allowed: it was removed from OpenVPN: delete the line "
                      "(data-ciphers decides)",
       false},
      {"up /etc/openvpn/update-resolv-conf",
       "line 2: \"up\" is not allowed: it runs a DNS helper script, which is not needed: the service applies the DNS "
       "settings that the server pushes itself, so delete this line (and \"script-security\")",
       true},
      {"down \"/etc/openvpn/scripts/update-systemd-resolved\"",
       "line 2: \"down\" is not allowed: it runs a DNS helper script, which is not needed: the service applies the "
       "DNS settings that the server pushes itself, so delete this line (and \"script-security\")",
       true},
      {"up /tmp/x.sh", "line 2: \"up\" is not allowed: it runs or loads code", true},
      {"frobnicate 1", "line 2: \"frobnicate\" is not allowed: it is not on the allow-list", false},
      {"auth-retry sometimes", "line 2: \"auth-retry\" is not allowed with these arguments: it has arguments that are "
                               "not allowed",
       false},
      {"proto tcp-server", "line 2: \"proto\" is not allowed with these arguments: it makes OpenVPN listen for a peer "
                           "on every interface, and the service runs OpenVPN as a client only",
       true},
      {"auth-user-pass /root/creds", "line 2: \"auth-user-pass\" is not allowed with these arguments: it reads or "
                                     "writes a file that root would open",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const ProfileCheck check = CheckFragment(Lines({"client", c.line}));
    EXPECT_EQ(kRefused, check.verdict);
    EXPECT_EQ(std::vector<std::string>{c.refusal}, check.refusals);
    EXPECT_EQ(c.security, check.security);
  }
}

// Client profiles as they are handed out: each must be accepted whole.
// What a profile as a whole must hold, and what data blocks must not: a
// server to connect to (without one OpenVPN as root listens for any peer),
// and no secret that OpenVPN would have to ask for on the console.
TEST(VpnProfileChecker, ClientRoleAndNoQuestionsOnTheConsole) {
  const std::string kNoRemote(profile_policy::kNoRemoteRefusal);
  const std::string kEncrypted =
      "is not allowed: it holds an encrypted private key, whose passphrase OpenVPN would ask for on the console: "
      "decrypt it (openssl pkey -in key.pem -out plain.pem) and put the plain key in the block";
  const std::string kNoPassword =
      "is not allowed: it gives no password, which OpenVPN would ask for on the console: the user name goes on its "
      "first line and the password on the second";
  const std::string kProxyPrompt =
      "is not allowed with these arguments: it has OpenVPN ask on the console for the proxy's user name and "
      "password: give them in an <http-proxy-user-pass> block (above any <connection> block that names the proxy)";
  const std::vector<std::string> kCredentials = {"<http-proxy-user-pass>", "alice", "s3cret",
                                                 "</http-proxy-user-pass>"};
  auto with = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  struct WholeCase {
    const char* name;
    std::string profile;
    std::vector<std::string> refusals;  // empty: accepted
  };
  const WholeCase kCases[] = {
      {"no remote, a local port", Lines({"client", "dev tun", "proto udp", "lport 5353"}), {kNoRemote}},
      {"no remote, nothing else", Lines({"dev tun"}), {kNoRemote}},
      {"a remote", Lines({"client", "remote vpn.example.com 1194 udp"}), {}},
      {"a remote in a connection block",
       Lines({"client", "<connection>", "remote vpn.example.com 1194", "</connection>"}), {}},
      {"a remote behind setenv opt", Lines({"client", "setenv opt remote vpn.example.com 1194"}), {}},
      // What OpenVPN reads as arguments of the line before, or never reads.
      {"a remote after a lone CR", "ignore-unknown-option\r\rremote vpn.example.com 1194\n", {kNoRemote}},
      {"a remote after a closing tag", "<ca>\nAAAA\n</ca> remote vpn.example.com 1194\n", {kNoRemote}},
      {"only a refused remote", Lines({"client", "remote vpn.example.com 443 tcp-server"}),
       {"line 2: \"remote\" is not allowed with these arguments: it makes OpenVPN listen for a peer on every "
        "interface, and the service runs OpenVPN as a client only"}},
      {"an encrypted PKCS#8 key",
       Lines({"remote h", "<key>", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "MIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG",
              "-----END ENCRYPTED PRIVATE KEY-----", "</key>"}),
       {"lines 2-6: <key> " + kEncrypted}},
      {"an encrypted traditional key",
       Lines({"remote h", "<key>", "-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED",
              "DEK-Info: AES-256-CBC,6ACEF03F62675B4B", "", "MIIEpAIBAAKCAQEA", "-----END RSA PRIVATE KEY-----",
              "</key>"}),
       {"lines 2-9: <key> " + kEncrypted}},
      {"a plain key", Lines({"remote h", "<key>", "-----BEGIN PRIVATE KEY-----", "MIIEvQIBADANBgkqhkiG",
                             "-----END PRIVATE KEY-----", "</key>"}),
       {}},
      {"proxy credentials without a password",
       Lines({"remote h", "http-proxy p 3128 auto", "<http-proxy-user-pass>", "alice", "</http-proxy-user-pass>"}),
       {"line 2: \"http-proxy\" " + kProxyPrompt, "lines 3-5: <http-proxy-user-pass> " + kNoPassword}},
      {"proxy credentials with an empty password line",
       "remote h\r\nhttp-proxy p 3128 auto\r\n<http-proxy-user-pass>\r\nalice\r\n\r\n</http-proxy-user-pass>\r\n",
       {"line 2: \"http-proxy\" " + kProxyPrompt, "lines 3-6: <http-proxy-user-pass> " + kNoPassword}},
      {"proxy credentials with a NUL byte (OpenVPN joins the lines)",
       "remote h\nhttp-proxy p 3128 auto\n<http-proxy-user-pass>\nalice" + std::string(1, '\0') + "x\ns3cret\n"
       "</http-proxy-user-pass>\n",
       {"line 2: \"http-proxy\" " + kProxyPrompt, "lines 3-6: <http-proxy-user-pass> " + kNoPassword}},
      {"proxy credentials after carriage returns that end the tag's line",
       "remote h\nhttp-proxy p 3128 auto\n<http-proxy-user-pass>\r\r\nalice\n</http-proxy-user-pass>\n",
       {"line 2: \"http-proxy\" " + kProxyPrompt, "lines 3-5: <http-proxy-user-pass> " + kNoPassword}},
      {"proxy credentials at top level, after the proxy",
       with({"remote h", "http-proxy p 3128 auto"}, kCredentials), {}},
      {"proxy credentials before a connection block",
       with(kCredentials, {"<connection>", "remote h", "http-proxy p 3128 auto-nct", "</connection>"}), {}},
      // OpenVPN copies the options into a <connection> block where it stands.
      {"proxy credentials after a connection block",
       with({"<connection>", "remote h", "http-proxy p 3128 auto", "</connection>"}, kCredentials),
       {"line 3: \"http-proxy\" " + kProxyPrompt}},
  };
  for (const WholeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProfileCheck check = CheckProfileBytes(c.profile);
    EXPECT_EQ(c.refusals.empty() ? kAccepted : kRefused, check.verdict);
    EXPECT_EQ(c.refusals, check.refusals);
    for (const char* secret : {"s3cret", "MIIE", "6ACEF03F"}) {
      EXPECT_EQ(std::string::npos, check.summary.find(secret)) << secret;
    }
  }
}

TEST(VpnProfileChecker, RealisticProfiles) {
  std::vector<std::string> provider = {
      "client", "dev tun", "proto udp", "remote nl1.vpn.example.net 1194", "remote nl2.vpn.example.net 1194",
      "remote-random", "resolv-retry infinite", "nobind", "persist-key", "persist-tun", "remote-cert-tls server",
      "verify-x509-name CN=nl1.vpn.example.net subject", "tls-version-min 1.2",
      "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305", "auth SHA512", "auth-user-pass", "auth-nocache",
      "auth-retry nointeract", "ping 15", "ping-restart 0", "ping-timer-rem", "reneg-sec 0", "fast-io",
      "sndbuf 524288", "rcvbuf 524288", "mute-replay-warnings", "pull-filter ignore \"ping-restart\"", "verb 3"};
  AddPemBlock(provider, "ca", "CERTIFICATE", 30, 11);
  AddPemBlock(provider, "tls-crypt", "OpenVPN Static key V1", 16, 12);

  std::vector<std::string> appliance = {
      "# Exported by the firewall for user carol", "dev tun", "persist-tun", "persist-key",
      "data-ciphers AES-256-GCM:AES-128-GCM", "data-ciphers-fallback AES-256-CBC", "auth SHA256", "tls-client",
      "client", "resolv-retry infinite", "setenv opt block-outside-dns", "lport 0", "connect-retry 2 30",
      "connect-retry-max 10", "server-poll-timeout 10", "<connection>", "remote 203.0.113.10 1194 udp4",
      "explicit-exit-notify 1", "</connection>", "<connection>", "remote 203.0.113.10 443 tcp4-client",
      "connect-timeout 5", "</connection>", "verify-x509-name \"fw.example.org\" name", "remote-cert-tls server",
      "auth-user-pass", "ns-cert-type server", "key-direction 1"};
  AddPemBlock(appliance, "ca", "CERTIFICATE", 20, 21);
  AddPemBlock(appliance, "cert", "CERTIFICATE", 20, 22);
  AddPemBlock(appliance, "key", "PRIVATE KEY", 26, 23);
  AddPemBlock(appliance, "tls-auth", "OpenVPN Static key V1", 16, 24);

  std::vector<std::string> split = {
      "client", "dev tun", "proto tcp-client", "remote gw.corp.example.com 443", "route-nopull",
      "route 10.20.0.0 255.255.0.0", "route 192.168.50.0 255.255.255.0 vpn_gateway 10", "route-ipv6 fd00:20::/48",
      "dhcp-option DNS 10.20.0.53", "dhcp-option DOMAIN corp.example.com", "pull-filter ignore \"redirect-gateway\"",
      "pull-filter ignore \"dhcp-option DNS\"", "pull-filter accept \"route 10.\"", "route-metric 200",
      "keepalive 10 60", "compress", "allow-compression asym", "remote-cert-tls server", "auth-user-pass"};
  AddPemBlock(split, "ca", "CERTIFICATE", 18, 31);
  AddPemBlock(split, "extra-certs", "CERTIFICATE", 18, 32);

  std::vector<std::string> ipv6 = {
      "client", "dev tun", "proto udp6", "remote 2001:db8:100::1 1194", "remote 2001:db8:200::1 1194 udp6",
      "remote vpn.example.org 1194 udp4", "nobind", "float", "redirect-gateway def1 ipv6 bypass-dhcp", "block-ipv6",
      "topology subnet", "pull", "tun-mtu 1420", "mssfix 1380", "hand-window 30", "tran-window 3600",
      "tls-ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "push-peer-info", "verb 4"};
  AddPemBlock(ipv6, "ca", "CERTIFICATE", 20, 41);
  AddPemBlock(ipv6, "tls-crypt-v2", "OpenVPN tls-crypt-v2 client key", 30, 42);
  ipv6.insert(ipv6.end(), {"<peer-fingerprint>",
                           "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
                           "67:89",
                           "</peer-fingerprint>"});

  std::vector<std::string> sample = {
      "##############################################",
      "# Sample client-side OpenVPN config file     #",
      "##############################################",
      "",
      "# Specify that we are a client and that we",
      "# will be pulling certain config file directives",
      "# from the server.",
      "client",
      "",
      ";dev tap",
      "dev tun",
      "",
      "# Are we connecting to a TCP or",
      "# UDP server?",
      ";proto tcp",
      "proto udp",
      "",
      "remote my-server-1 1194",
      ";remote my-server-2 1194",
      "",
      ";remote-random",
      "resolv-retry infinite",
      "nobind",
      "",
      ";user nobody",
      ";group nogroup",
      "",
      "persist-key",
      "persist-tun",
      "",
      ";http-proxy-retry # retry on connection failures",
      ";http-proxy [proxy server] [proxy port #]",
      "",
      ";mute-replay-warnings",
      "",
      "#",
      "remote-cert-tls server",
      "",
      ";tls-auth ta.key 1",
      "",
      "cipher AES-256-CBC",
      "    # Set log file verbosity.",
      "verb 3",
      "",
      "  ; Silence repeating messages",
      ";mute 20",
  };
  AddPemBlock(sample, "ca", "CERTIFICATE", 20, 51);
  AddPemBlock(sample, "cert", "CERTIFICATE", 20, 52);
  AddPemBlock(sample, "key", "PRIVATE KEY", 26, 53);

  std::vector<std::string> proxied = {
      "client", "dev tun", "proto tcp-client", "remote vpn.example.com 443", "http-proxy proxy.corp.example 3128",
      "http-proxy-retry", "http-proxy-option VERSION 1.1",
      "http-proxy-option CUSTOM-HEADER X-Forwarded-Proto https", "connect-retry 5", "resolv-retry infinite",
      "nobind", "persist-key", "persist-tun", "remote-cert-tls server", "auth-user-pass", "verb 3"};
  AddPemBlock(proxied, "ca", "CERTIFICATE", 20, 61);
  proxied.insert(proxied.end(), {"<auth-user-pass>", "dave", "correct horse battery staple", "</auth-user-pass>"});

  struct ProfileCase {
    const char* name;
    const std::vector<std::string>& lines;
  };
  const ProfileCase kCases[] = {
      {"commercial provider with tls-crypt", provider}, {"appliance export with connection blocks", appliance},
      {"split tunnel", split},                          {"tls-crypt-v2 with IPv6 remotes", ipv6},
      {"commented sample config", sample},              {"through an HTTP proxy", proxied},
  };
  for (const ProfileCase& c : kCases) {
    for (std::string_view eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + (eol == "\n" ? ", LF" : ", CR LF"));
      std::string text;
      for (const std::string& line : c.lines) text.append(line).append(eol);
      const ProfileCheck check = CheckProfileBytes(text);
      EXPECT_EQ(kAccepted, check.verdict);
      EXPECT_EQ(std::vector<std::string>{}, check.refusals);
    }
  }
}

TEST(VpnProfileCheckerFiles, GetUnsupportedParamsResults) {
  TempDir dir;
  const std::string missing = dir.File("missing");
  const std::string empty = dir.File("empty");
  const std::string bom = dir.File("bom");
  const std::string good = dir.File("good");
  const std::string bad = dir.File("bad");
  WriteFile(empty, "");
  WriteFile(bom, std::string(kBom));
  WriteFile(good, ClientProfile("\n"));
  WriteFile(bad, Lines({"client", "plugin /tmp/x.so"}));
  struct FileCase {
    std::string path;
    UnsupportedParams expected;
  };
  const FileCase kCases[] = {
      {missing, {false, "The ovpn file doesn't exist:" + missing}},
      {dir.path().string(), {false, "The ovpn file doesn't exist:" + dir.path().string()}},
      {empty, {true, "The ovpn file could not be opened:" + empty}},
      {bom, {true, "The ovpn file could not be opened:" + bom}},
      {good, {false, ""}},
      {bad, {true, "line 2: \"plugin\" is not allowed: it runs or loads code", false, true}},
  };
  for (const FileCase& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, get_unsupported_params(c.path));
  }
}

TEST(VpnProfileCheckerFiles, GetUnsupportedParamsUnreadableFilesReachTheCaller) {
  TempDir dir;
  const std::string latin1 = dir.File("latin1");
  WriteFile(latin1, "client\n# caf\xE9\n");
  // A regular file by its status whose reading fails (EIO at offset 0).
  for (const std::string& path : {latin1, std::string("/proc/self/mem")}) {
    SCOPED_TRACE(path);
    LogCapture log;
    EXPECT_EQ(std::nullopt, get_unsupported_params(path));
    EXPECT_TRUE(log.Contains(LogLevel::kError, "Cannot read ovpn file " + path));
  }
}

TEST(VpnProfileCheckerFiles, GetUnsupportedParamsLogsWhyALineRefusedTheProfile) {
  TempDir dir;
  const std::string path = dir.File("long");
  WriteFile(path, Lines({"client", std::string(300, 'a')}));
  LogCapture log;
  EXPECT_EQ((UnsupportedParams{true, "line 2 is longer than 255 bytes"}), get_unsupported_params(path));
  EXPECT_EQ(std::vector<std::string>{"Refusing the ovpn profile: line 2 is longer than 255 bytes"},
            log.Messages(LogLevel::kError));
}

TEST(VpnProfileCheckerFiles, CheckProfileFileExitStatuses) {
  TempDir dir;
  const std::string good = dir.File("good.ovpn");
  const std::string odd = dir.File("odd.ovpn");
  const std::string bad = dir.File("bad.ovpn");
  const std::string long_line = dir.File("long.ovpn");
  const std::string empty = dir.File("empty.ovpn");
  const std::string latin1 = dir.File("latin1.ovpn");
  WriteFile(good, ClientProfile("\r\n"));
  WriteFile(odd, Lines({"client", "\xC3\xA9\xC3\xA9", "remote vpn.example.com"}));
  WriteFile(bad, Lines({"client", "up /x.sh --secret-arg", "<secret>", "6acef03f62675b4b", "</secret>"}));
  WriteFile(long_line, std::string(256, 'a'));
  WriteFile(empty, "");
  WriteFile(latin1, "# caf\xE9\n");
  struct CliCase {
    std::string path;
    int status;
    std::string out, err;
  };
  const CliCase kCases[] = {
      {good, kCheckProfileAccepted,
       "accepted: servers vpn.example.com 1194/udp; authenticates with a certificate and a user name and password; "
       "TLS wrapped with tls-auth; routes as the server pushes them; DNS as the server pushes it\n",
       ""},
      {odd, kCheckProfileAccepted,
       "accepted: servers vpn.example.com 1194/udp; authenticates with no client certificate or user name; TLS "
       "wrapped with none; routes as the server pushes them; DNS as the server pushes it\n",
       ""},
      {bad, kCheckProfileRefused,
       "line 2: \"up\" is not allowed: it runs or loads code\n"
       "lines 3-5: <secret> is not allowed: it is not an inline block the service takes\n",
       ""},
      {long_line, kCheckProfileRefused, "", "Refused: line 1 is longer than 255 bytes\n"},
      {empty, kCheckProfileRefused, "", "The ovpn file could not be opened:" + empty + "\n"},
      {dir.File("missing.ovpn"), kCheckProfileNoFile, "",
       "The ovpn file doesn't exist:" + dir.File("missing.ovpn") + "\n"},
      {latin1, kCheckProfileUnreadable, "", "Cannot read " + latin1 + ": not UTF-8 text (byte 5)\n"},
      {"/proc/self/mem", kCheckProfileUnreadable, "", "Cannot read /proc/self/mem: Input/output error\n"},
  };
  for (const CliCase& c : kCases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    std::ostringstream out, err;
    EXPECT_EQ(c.status, CheckProfileFile(c.path, out, err));
    EXPECT_EQ(c.out, out.str());
    EXPECT_EQ(c.err, err.str());
    EXPECT_TRUE(log.records().empty());
  }
}

}  // namespace
}  // namespace sessions
