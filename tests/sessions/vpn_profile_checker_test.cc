#include "sessions/vpn_profile_checker.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/loglevel.h"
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

struct Case {
  const char* name;
  std::string profile;
  ProfileVerdict verdict;
  std::string leftover;
};

void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileCheck check = CheckProfileBytes(c.profile);
    EXPECT_EQ(c.verdict, check.verdict);
    EXPECT_EQ(c.leftover, check.leftover);
  }
}

TEST(VpnProfileChecker, AllowList) {
  EXPECT_EQ(38u, VPN_PROFILE_FIELDS.size());
  EXPECT_EQ("client", VPN_PROFILE_FIELDS.front());
  EXPECT_EQ("cipher ", VPN_PROFILE_FIELDS[11]);
  EXPECT_EQ("cipher ", VPN_PROFILE_FIELDS[23]);
  EXPECT_EQ("mtu-test", VPN_PROFILE_FIELDS.back());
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
      {"hash alone", Lines({"client", "#", "dev tun"}), kRefused, "#\n"},
      {"hash and a blank", Lines({"# "}), kAccepted, ""},
      {"comment on a last line without line end", "client\n# note", kRefused, "# note"},
      {"comment on a last line with line end", "client\n# note\n", kAccepted, ""},
      {"semicolon", Lines({";remote host 1194"}), kRefused, ";remote host 1194\n"},
      {"non-ASCII letters", Lines({"\xC3\xA9\xC3\xA9\xC3\xA9"}), kAccepted, "\xC3\xA9\xC3\xA9\xC3\xA9\n"},
      {"non-ASCII and one ASCII letter", Lines({"\xC3\xA9x\xC3\xA9"}), kRefused, "\xC3\xA9x\xC3\xA9\n"},
      {"non-ASCII line, then a comment", Lines({"\xC3\xA9\xC3\xA9", "# c"}), kRefused, "\xC3\xA9\xC3\xA9\n# c\n"},
      {"comment, then a non-ASCII line", Lines({"# c", "\xC3\xA9\xC3\xA9"}), kAccepted, "\xC3\xA9\xC3\xA9\n"},
      {"second ca block, other content", Lines({"<ca>", "AAAA", "</ca>", "<ca>", "BBBB", "</ca>"}), kRefused,
       "<ca>\nBBBB\n</ca>\n"},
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
      {"tls-crypt block", Lines({"<tls-crypt>", "AAAA", "</tls-crypt>"}), kRefused,
       "<tls-crypt>\nAAAA\n</tls-crypt>\n"},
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
       Lines({"<ca>", "plugin /tmp/x.so", "</ca>", "remote h 1194 <ca>", "plugin /tmp/x.so", "</ca>"}), kRefused,
       "plugin /tmp/x.so\n</ca>\n"},
      {"rest of a closing line opens no block", Lines({"<ca>", "AAAA", "</ca><cert>", "plugin /tmp/x.so", "</cert>"}),
       kRefused, "<cert>\nplugin /tmp/x.so\n</cert>\n"},
      {"a last line is never cut out of another", "clientdev tun\nclient", kRefused, "clientdev tun\n"},
      {"comment elsewhere needs the same blank lines", Lines({"", "#a", "x", "", "#a", "y", "#a"}), kRefused,
       "x\ny\n#a\n"},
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
      {"http-proxy auto", Lines({"http-proxy proxy.example.com 8080 auto", "http-proxy p 80 auto-nct ntlm"}), kAccepted,
       ""},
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
    EXPECT_EQ((ProfileCheck{ProfileVerdict::kEmpty, "", "", ""}), CheckProfileBytes(profile));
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
    EXPECT_EQ(c.reason, CheckProfileBytes(c.profile).reason);
  }
}

// What a refusal is logged with names places and first words, never the
// content of a refused block or a directive's arguments.
TEST(VpnProfileChecker, SummaryOfARefusalHoldsNoSecret) {
  std::vector<std::string> with_key = {"client"};
  AddPemBlock(with_key, "key", "PRIVATE KEY", 2, 1);
  AddPemBlock(with_key, "key", "PRIVATE KEY", 2, 7);  // a second key block is refused
  std::string many;
  for (int i = 0; i < 25; ++i) many += "setenv SECRET_" + std::to_string(i) + " value\n";
  struct SummaryCase {
    const char* name;
    std::string profile;
    std::string summary;
  };
  const SummaryCase kCases[] = {
      {"a directive's arguments", Lines({"client", "plugin /tmp/secret.so", "verb 3"}), "line 2: plugin"},
      {"an inline credentials block", Lines({"client", "", "<auth-user-pass>", "alice", "s3cret", "</auth-user-pass>"}),
       "line 3: block <auth-user-pass>"},
      {"a tls-crypt key and a line after it",
       Lines({"client", "<tls-crypt>", "6acef03f62675b4b1bbd03e53b187727", "</tls-crypt>", "writepid /x"}),
       "line 2: block <tls-crypt>; line 5: writepid"},
      {"a second key block", Lines({}) + [&] {
         std::string text;
         for (const std::string& line : with_key) text += line + "\n";
         return text;
       }(),
       "line 8: block <key>"},
      {"control characters in the first word", Lines({"client", "x\x1b[2Jy\x7f arg"}), "line 2: x\\x1b[2Jy\\x7f"},
      {"a long first word is cut", Lines({"client", std::string(40, 'k') + " v"}),
       "line 2: " + std::string(32, 'k') + "..."},
      {"many lines are counted", "client\n" + many,
       [] {
         std::string summary;
         for (int i = 0; i < 20; ++i) summary += (i ? "; line " : "line ") + std::to_string(i + 2) + ": setenv";
         return summary + "; and 5 more";
       }()},
      {"a line that refused the profile on its own", Lines({"client", "auth-user-pass " + std::string(300, 'p')}),
       "line 2 is longer than 255 bytes"},
      {"accepted", Lines({"client", "dev tun"}), ""},
  };
  for (const SummaryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const ProfileCheck check = CheckProfileBytes(c.profile);
    EXPECT_EQ(c.summary, check.summary);
    for (const char* secret : {"secret", "s3cret", "6acef03f", "value", "arg", "pppp"}) {
      EXPECT_EQ(std::string::npos, check.summary.find(secret)) << secret;
    }
  }
}

// Comment lines repeated after many different runs of blank lines would
// make the comment rule's work grow faster than the profile; past a bound
// proportional to its size the profile is refused instead.
TEST(VpnProfileChecker, RepeatedCommentsBeyondTheBound) {
  static constexpr char kSpaces[] = {' ', '\t', '\v', '\f'};
  std::string profile;
  for (int i = 0; i < 1000; ++i) {
    for (int digit = i, n = 0; n < 5; ++n, digit /= 4) profile += kSpaces[digit % 4];
    profile += "\n#a\n";
  }
  profile += Repeat("x\n#a\n", 1000);
  const ProfileCheck check = CheckProfileBytes(profile);
  EXPECT_EQ(kRefused, check.verdict);
  EXPECT_EQ("comment lines repeat in too many ways to be checked", check.reason);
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
      {bad, {true, "line 2: plugin"}},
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
  EXPECT_EQ(std::vector<std::string>{"SECURITY: ovpn profile refused: line 2 is longer than 255 bytes"},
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
  WriteFile(odd, Lines({"client", "\xC3\xA9\xC3\xA9"}));
  WriteFile(bad, Lines({"client", "up /x.sh"}));
  WriteFile(long_line, std::string(256, 'a'));
  WriteFile(empty, "");
  WriteFile(latin1, "# caf\xE9\n");
  struct CliCase {
    std::string path;
    int status;
    std::string out, err;
  };
  const CliCase kCases[] = {
      {good, kCheckProfileAccepted, "", ""},
      {odd, kCheckProfileAccepted, "\xC3\xA9\xC3\xA9\n", ""},
      {bad, kCheckProfileRefused, "up /x.sh\n", ""},
      {long_line, kCheckProfileRefused, std::string(256, 'a'), "Refused: line 1 is longer than 255 bytes\n"},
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
