/*
 * Runs small OpenVPN profiles through InlineFileReferences and compares the rewritten text, the
 * list of inlined files and the error message with a table. No disk is read: the function gets
 * FakeRead as its reader, which answers from the fixed map kFiles, so the expected blocks must
 * repeat that map's bytes. A case expects either a rewritten profile or a refusal, and the loop at
 * the end checks the two kinds differently.
 */
#include "service/profile_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace service {
namespace {

// Keys are full paths because names in a profile are resolved before the reader is called:
// "ca.crt" with the folder /home/alice/vpn is looked up as /home/alice/vpn/ca.crt. The contents
// differ on purpose in their line ends, so changing one also changes the expected text of the
// cases that use it.
const std::map<std::string, std::string> kFiles = {
    {"/home/alice/vpn/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
    {"/home/alice/vpn/ta.key", "-----BEGIN OpenVPN Static key V1-----\n0123\n-----END OpenVPN Static key V1-----"},
    {"/etc/ssl/client.crt", "CERT\r\n"},
    {"/home/alice/vpn/odd.key", "KEY\n</key>\nplugin /tmp/x.so\n"},
    {"/home/alice/vpn/Corp Root CA.crt", "ROOT\n"},
    {"/home/alice/vpn/crl.pem", "-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n"},
    // 50 bytes of a DER bundle: 68 Base64 characters, one full line and a short one.
    {"/home/alice/vpn/client.p12", std::string("\x30\x82\x0a\x09\x02\x01\x03\x30\x82\x09\xcf\x06\x09\x2a\x86"
                                               "\x48\x86\xf7\x0d\x01\x07\x01\xa0\x82\x09\xc0\x04\x82\x09\xbc"
                                               "\x30\x82\x09\xb8\x30\x82\x04\x6f\x06\x09\x2a\x86\x48\x86\xf7"
                                               "\x0d\x01\x07\x06\xa0",
                                               50)},
    {"/home/alice/vpn/latin1.crt", "caf\xe9\n"},
};

// The lookup is by exact string. `problem` is written only on a miss, and the missing.key case
// expects the start of that message, path included.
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
    // Each entry is the name after quotes and escapes are resolved, but without the folder, then
    // the directive in parentheses.
    std::vector<std::string> inlined;
    // A part of the expected message, looked at only when `text` is empty. It must not be empty
    // then, since an empty string is found in every message.
    std::string problem;
  };
  // Tags take the line end of the profile's line, and a direction moves to a key-direction line
  // before the block. For the PKCS#12 case, 50 bytes are 16 groups of three and two left over, so
  // 17 * 4 = 68 characters: a line of 64, then "BqA=" with one padding sign.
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
      {"a revocation list", "crl-verify crl.pem\n",
       "<crl-verify>\n-----BEGIN X509 CRL-----\nMIIB\n-----END X509 CRL-----\n</crl-verify>\n", {"crl.pem (crl-verify)"},
       ""},
      {"a folder of revocation lists stays (the check refuses it)", "crl-verify crls dir\n", "crl-verify crls dir\n",
       {}, ""},
      {"a PKCS#12 bundle, in Base64 lines of 64", "pkcs12 client.p12\r\n",
       "<pkcs12>\r\nMIIKCQIBAzCCCc8GCSqGSIb3DQEHAaCCCcAEggm8MIIJuDCCBG8GCSqGSIb3DQEH\r\nBqA=\r\n</pkcs12>\r\n",
       {"client.p12 (pkcs12)"}, ""},
      {"a text file that is not UTF-8", "ca latin1.crt\n", "", {}, "latin1.crt (line 1, ca) is not UTF-8 text"},
  };
  for (const Case& c : kCases) {
    // All cases share the same assertions, so the name is what tells a failure's case.
    SCOPED_TRACE(c.name);
    std::string problem;
    const std::optional<InlinedProfile> result = InlineFileReferences(c.profile, "/home/alice/vpn", FakeRead, problem);
    if (c.text.empty()) {
      EXPECT_EQ(std::nullopt, result);
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
      continue;
    }
    // Must stop here on failure, as the lines below dereference the result; the remaining cases
    // are then not run.
    ASSERT_TRUE(result) << problem;
    EXPECT_EQ(c.text, result->text);
    EXPECT_EQ(c.inlined, result->inlined);
  }
}

}  // namespace
}  // namespace service
