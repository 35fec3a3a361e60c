#include "service/profile_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace service {
namespace {

const std::map<std::string, std::string> kFiles = {
    {"/home/alice/vpn/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
    {"/home/alice/vpn/ta.key", "-----BEGIN OpenVPN Static key V1-----\n0123\n-----END OpenVPN Static key V1-----"},
    {"/etc/ssl/client.crt", "CERT\r\n"},
    {"/home/alice/vpn/odd.key", "KEY\n</key>\nplugin /tmp/x.so\n"},
    {"/home/alice/vpn/Corp Root CA.crt", "ROOT\n"},
};

std::optional<std::string> FakeRead(const std::string& path, std::string& problem) {
  const auto found = kFiles.find(path);
  if (found != kFiles.end()) return found->second;
  problem = "cannot read " + path + ": No such file or directory";
  return std::nullopt;
}

TEST(ProfileFiles, FileReferencesBecomeInlineBlocks) {
  struct Case {
    const char* name;
    std::string profile;
    std::string text;  // empty when the profile cannot be sent
    std::vector<std::string> inlined;
    std::string problem;
  };
  const Case kCases[] = {
      {"relative to the profile's folder", "client\nca ca.crt\nverb 3\n",
       "client\n<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\nverb 3\n",
       {"ca.crt (ca)"},
       ""},
      {"tls-auth with a direction, a file without a last line end", "tls-auth ta.key 1\n",
       "key-direction 1\n<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123\n-----END OpenVPN Static key V1-----"
       "\n</tls-auth>\n",
       {"ta.key (tls-auth)"}, ""},
      {"an absolute path and CR LF line ends", "cert /etc/ssl/client.crt\r\nclient\r\n",
       "<cert>\r\nCERT\r\n</cert>\r\nclient\r\n", {"/etc/ssl/client.crt (cert)"}, ""},
      {"a line inside a block stays", "<connection>\nca ca.crt\n</connection>\n",
       "<connection>\nca ca.crt\n</connection>\n", {}, ""},
      {"other directives stay", "up ca.crt\nca [inline]\nstatus ca.crt\ntls-auth ta.key 2\n",
       "up ca.crt\nca [inline]\nstatus ca.crt\ntls-auth ta.key 2\n", {}, ""},
      // Names read as OpenVPN reads them: quotes, escapes, a comment after.
      {"a quoted name with blanks", "ca \"Corp Root CA.crt\"\n", "<ca>\nROOT\n</ca>\n", {"Corp Root CA.crt (ca)"}, ""},
      {"an escaped name with blanks", "ca Corp\\ Root\\ CA.crt\n", "<ca>\nROOT\n</ca>\n", {"Corp Root CA.crt (ca)"},
       ""},
      {"single quotes", "ca 'ca.crt'\n", "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n",
       {"ca.crt (ca)"}, ""},
      {"a comment after the name", "ca ca.crt # root CA\n",
       "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n", {"ca.crt (ca)"}, ""},
      {"a quoted direction", "tls-auth \"ta.key\" '1' ; static key\n",
       "key-direction 1\n<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123\n-----END OpenVPN Static key V1-----"
       "\n</tls-auth>\n",
       {"ta.key (tls-auth)"}, ""},
      {"an open quote", "client\nca \"ca.crt\n", "", {},
       "line 2: the file that ca names cannot be read as OpenVPN reads it"},
      {"a file that is not there", "client\nkey missing.key\n", "", {}, "cannot read /home/alice/vpn/missing.key"},
      {"a file that would end its block early", "key odd.key\n", "", {}, "holds a line that begins with \"<\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const std::optional<InlinedProfile> result = InlineFileReferences(c.profile, "/home/alice/vpn", FakeRead, problem);
    if (c.text.empty()) {
      EXPECT_EQ(std::nullopt, result);
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
      continue;
    }
    ASSERT_TRUE(result) << problem;
    EXPECT_EQ(c.text, result->text);
    EXPECT_EQ(c.inlined, result->inlined);
  }
}

}  // namespace
}  // namespace service
