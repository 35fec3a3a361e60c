#include "service/credentials.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

std::string Openssl(const std::string& arguments) { return test_support::RunShell("openssl " + arguments).output; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct stat Stat(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

// Generated once for the checks that only read.
class GeneratedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    GenerateOptions options;
    options.dir = dir_->File("settings");
    options.group = "root";
    options.days = 10;
    ASSERT_EQ("", GenerateCredentials(options));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string File(const std::string& name) { return dir_->File("settings/" + name); }

  static inline test_support::TempDir* dir_ = nullptr;
};

TEST_F(GeneratedTest, CertificatesAreAsTheChannelNeedsThem) {
  struct Case {
    std::string file, version, subject, issuer_file;
    std::vector<std::string> present, absent;
  };
  const Case kCases[] = {
      {"CA_INTER", "Version: 3", "", "CA_INTER", {"CA:TRUE"}, {"critical"}},
      {"SERVER_CERT_ONLY", "Version: 1", "CN = localhost", "CA_INTER", {}, {"X509v3"}},
      {"BACK_CA_INTER", "Version: 3", "", "BACK_CA_INTER", {"X509v3 Basic Constraints: critical", "CA:TRUE"}, {}},
      {"BACK_SERVER_CERT_ONLY", "Version: 3", "CN = 127.0.0.1", "BACK_CA_INTER",
       {"X509v3 Basic Constraints: critical", "CA:FALSE", "IP Address:127.0.0.1"}, {"CA:TRUE"}},
      {"CL_AUTH_CA_INTER", "Version: 3", "", "CL_AUTH_CA_INTER", {"CA:TRUE"}, {"critical"}},
      {"CL_AUTH_CERT_ONLY", "Version: 1", "CN = 127.0.0.1", "CL_AUTH_CA_INTER", {}, {"X509v3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string text = Openssl("x509 -noout -text -in " + File(c.file));
    EXPECT_TRUE(Has(text, c.version)) << text;
    EXPECT_TRUE(Has(text, "Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_TRUE(Has(text, "Public-Key: (2048 bit)"));
    if (!c.subject.empty()) {
      EXPECT_TRUE(Has(text, "Subject: " + c.subject)) << text;
    }
    for (const std::string& part : c.present) EXPECT_TRUE(Has(text, part)) << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(Has(text, part)) << part;
    EXPECT_TRUE(Has(Openssl("verify -CAfile " + File(c.issuer_file) + " " + File(c.file)), ": OK"));
    // Valid for the days asked, not longer.
    EXPECT_TRUE(Has(Openssl("x509 -noout -checkend 777600 -in " + File(c.file)), "will not expire"));
    EXPECT_TRUE(Has(Openssl("x509 -noout -checkend 950400 -in " + File(c.file)), "will expire"));
  }
  // Each set has a CA of its own.
  EXPECT_FALSE(Has(Openssl("verify -CAfile " + File("CL_AUTH_CA_INTER") + " " + File("BACK_SERVER_CERT_ONLY")), ": OK"));
  EXPECT_FALSE(Has(Openssl("verify -CAfile " + File("BACK_CA_INTER") + " " + File("CL_AUTH_CERT_ONLY")), ": OK"));
}

TEST_F(GeneratedTest, KeysHaveTheirFormsAndModes) {
  struct Case {
    std::string file, first_line, certificate;
    mode_t mode;
  };
  const Case kCases[] = {
      {"KEY_CONTENT", "-----BEGIN RSA PRIVATE KEY-----", "SERVER_CERT_ONLY", 0640},
      {"BACK_KEY_CONTENT", "-----BEGIN PRIVATE KEY-----", "BACK_SERVER_CERT_ONLY", 0600},
      {"CL_AUTH_KEY_CONTENT", "-----BEGIN RSA PRIVATE KEY-----", "CL_AUTH_CERT_ONLY", 0640},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(ReadFile(File(c.file)).starts_with(c.first_line));
    EXPECT_EQ(c.mode, Stat(File(c.file)).st_mode & 07777);
    EXPECT_EQ(0u, Stat(File(c.file)).st_gid);
    // The key belongs to its certificate.
    EXPECT_EQ(Openssl("pkey -pubout -in " + File(c.file)), Openssl("x509 -noout -pubkey -in " + File(c.certificate)));
  }
  for (const char* name : {"CA_INTER", "SERVER_CERT_ONLY", "BACK_CA_INTER", "LOCALHOST_ADDR"}) {
    EXPECT_EQ(0644u, Stat(File(name)).st_mode & 07777) << name;
  }
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_->File("settings"))) names.insert(entry.path().filename());
  EXPECT_EQ((std::set<std::string>{"BACK_CA_INTER", "BACK_KEY_CONTENT", "BACK_SERVER_CERT_ONLY", "CA_INTER",
                                   "CL_AUTH_CA_INTER", "CL_AUTH_CERT_ONLY", "CL_AUTH_KEY_CONTENT", "KEY_CONTENT",
                                   "LOCALHOST_ADDR", "SERVER_CERT_ONLY"}),
            names)
      << "no temporary file left, no root-CA text written";
}

TEST(GenerateCredentials, NeverOverwritesWithoutForce) {
  test_support::TempDir dir;
  GenerateOptions options;
  options.dir = dir.path().string();
  test_support::WriteFile(dir.File("LOCALHOST_ADDR"), "vpn.localhost\n");
  test_support::WriteFile(dir.File("BACK_KEY_CONTENT"), "existing");
  std::string problem = GenerateCredentials(options);
  EXPECT_TRUE(Has(problem, "BACK_KEY_CONTENT")) << problem;
  EXPECT_EQ("existing", ReadFile(dir.File("BACK_KEY_CONTENT")));
  EXPECT_FALSE(fs::exists(dir.File("CA_INTER")));

  options.force = true;
  ASSERT_EQ("", GenerateCredentials(options));
  EXPECT_TRUE(ReadFile(dir.File("BACK_KEY_CONTENT")).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(0600u, Stat(dir.File("BACK_KEY_CONTENT")).st_mode & 07777);
  EXPECT_EQ("vpn.localhost\n", ReadFile(dir.File("LOCALHOST_ADDR")));
  EXPECT_TRUE(Has(Openssl("x509 -noout -subject -in " + dir.File("SERVER_CERT_ONLY")), "CN = vpn.localhost"));
  // Without a "kovra" group and without --group, the client-side keys stay
  // owner-only.
  if (::getgrnam("kovra") == nullptr) {
    EXPECT_EQ(0600u, Stat(dir.File("CL_AUTH_KEY_CONTENT")).st_mode & 07777);
  }
}

TEST(GenerateCredentials, UnknownGroupWritesNothing) {
  test_support::TempDir dir;
  GenerateOptions options;
  options.dir = dir.File("settings");
  options.group = "no-such-group-here";
  EXPECT_TRUE(Has(GenerateCredentials(options), "no group named no-such-group-here"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Generates in a child whose files may not grow beyond 1500 bytes: the
// certificates fit, the keys do not, so the run fails after it has written
// a certificate and before the set is complete. The child's exit status is
// 0 when GenerateCredentials reported the failure.
int GenerateWithShortFiles(const GenerateOptions& options) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1500, 1500};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(GenerateCredentials(options).empty() ? 1 : 0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run that fails part way leaves the folder as it was: no set, or the
// old set whole, and no staging folder beside it. The next run then sees
// either nothing (and writes the set) or the old set.
TEST(GenerateCredentials, TheSetAppearsWholeOrNotAtAll) {
  test_support::TempDir dir;
  GenerateOptions options;
  options.dir = dir.File("settings");
  options.group = "root";
  ASSERT_EQ(0, GenerateWithShortFiles(options));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing of a new folder";
  ASSERT_EQ("", GenerateCredentials(options));

  const std::string old_key = ReadFile(dir.File("settings/BACK_KEY_CONTENT"));
  const std::set<std::string> old_names = Names(options.dir);
  options.force = true;
  ASSERT_EQ(0, GenerateWithShortFiles(options));
  EXPECT_EQ(old_key, ReadFile(dir.File("settings/BACK_KEY_CONTENT"))) << "the old set stays";
  EXPECT_EQ(old_names, Names(options.dir));
  EXPECT_EQ(std::set<std::string>{"settings"}, Names(dir.path()));
}

// Replacing a set keeps the folder's mode and owner and the settings that
// are not credentials (the very same files), and removes what a killed run
// left beside it.
TEST(GenerateCredentials, ReplacingKeepsTheRestOfTheFolder) {
  test_support::TempDir dir;
  const std::string settings = dir.File("settings");
  fs::create_directory(settings);
  ::chmod(settings.c_str(), 0750);
  test_support::WriteFile(settings + "/OTHER_SETTING", "kept\n");
  test_support::WriteFile(settings + "/BACK_KEY_CONTENT", "old");
  const std::string stale = dir.File(".settings.new.AbC123");
  fs::create_directory(stale);
  test_support::WriteFile(stale + "/BACK_KEY_CONTENT", "a killed run's key");
  const ino_t other = Stat(settings + "/OTHER_SETTING").st_ino;

  GenerateOptions options;
  options.dir = settings + "/";
  options.force = true;
  ASSERT_EQ("", GenerateCredentials(options));
  EXPECT_EQ(0750u, Stat(settings).st_mode & 07777);
  EXPECT_EQ(other, Stat(settings + "/OTHER_SETTING").st_ino);
  EXPECT_EQ("kept\n", ReadFile(settings + "/OTHER_SETTING"));
  EXPECT_TRUE(ReadFile(settings + "/BACK_KEY_CONTENT").starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(std::set<std::string>{"settings"}, Names(dir.path()));
}

}  // namespace
}  // namespace service
