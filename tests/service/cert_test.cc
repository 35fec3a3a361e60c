#include "service/cert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "tasks/app_role.h"
#include "tasks/waiter_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;

int Blocks(const std::string& pem) {
  int count = 0;
  for (size_t at = pem.find("-----BEGIN "); at != std::string::npos; at = pem.find("-----BEGIN ", at + 1)) ++count;
  return count;
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Runs in the test's own namespaces: /tmp is private, the working
// directory a fresh folder.
class CertFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(work_.path());
    tasks::AppRole::ResetForTesting();
  }
  void TearDown() override {
    tasks::JoinWaiterThreads();
    fs::current_path(previous_);
  }

  test_support::ScopedEnv settings_{"KOVRA_SETTINGS_DIR", test_support::TestCredentialsDir()};
  test_support::ScopedEnv tmpdir_{"TMPDIR", std::nullopt};
  test_support::TempDir work_;
  fs::path previous_;
};

TEST_F(CertFilesTest, ServiceFilesHoldTheJoinedTexts) {
  create_back_server_cert_files();
  const std::string chain = ReadFile("bgserver.crt");
  EXPECT_EQ(2, Blocks(chain));
  EXPECT_EQ(ReadFile(test_support::Credential("BACK_SERVER_CERT_ONLY")) +
                ReadFile(test_support::Credential("BACK_CA_INTER")),
            chain);
  EXPECT_EQ(1, Blocks(ReadFile("claca.crt")));
  EXPECT_EQ(0600u, Mode("bgserver.key"));
  EXPECT_EQ(0644u, Mode("bgserver.crt"));

  delete_back_server_cert_files(&tasks::LocalExecutor());
  tasks::JoinWaiterThreads();
  for (const char* name : {"bgserver.crt", "bgserver.key", "claca.crt"}) EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(CertFilesTest, KeyFileIsNeverWrittenThroughALink) {
  test_support::WriteFile(work_.File("victim"), "precious");
  fs::create_symlink(work_.File("victim"), "bgserver.key");
  create_back_server_cert_files();
  EXPECT_EQ("precious", ReadFile(work_.File("victim")));
  EXPECT_FALSE(fs::is_symlink("bgserver.key"));
  EXPECT_EQ(0600u, Mode("bgserver.key"));
}

// The certificate files sit where other accounts may write (/tmp for the
// role's files): a link planted at one of their names must not make root
// overwrite what it points to. Refusing to write is fine; following is not.
TEST_F(CertFilesTest, CertificateFilesAreNeverWrittenThroughALink) {
  for (const char* name : {"bgserver.crt", "claca.crt"}) {
    SCOPED_TRACE(name);
    test_support::WriteFile(work_.File("victim"), "precious");
    fs::create_symlink(work_.File("victim"), name);
    try {
      create_back_server_cert_files();
    } catch (const std::system_error&) {
    }
    EXPECT_EQ("precious", ReadFile(work_.File("victim")));
    for (const char* made : {"bgserver.crt", "bgserver.key", "claca.crt"}) fs::remove(made);
  }
}

TEST_F(CertFilesTest, ClientAuthFilesAreNewOwnerOnlyAndKeyFirst) {
  const std::string first = create_client_auth_files(/*write_ca=*/false);
  const std::string second = create_client_auth_files(/*write_ca=*/false);
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("mvLOKecsEpki"));
    EXPECT_EQ(12u + 8u, fs::path(path).filename().string().size());
    EXPECT_EQ(0600u, Mode(path));
    const std::string text = ReadFile(path);
    EXPECT_TRUE(text.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_EQ(3, Blocks(text)) << "key, client certificate, client CA";
  }
  EXPECT_FALSE(fs::exists("/tmp/bnkbgca.crt")) << "written only when asked";
}

TEST_F(CertFilesTest, ServiceCaFileIsWrittenOnlyIntoAFileOfOurOwn) {
  test_support::LogCapture log;
  const std::string ca_file = tasks::AppRole::Instance().BACK_CA_FILE_NAME();
  ASSERT_EQ("/tmp/bnkbgca.crt", ca_file);

  // A link planted by someone else: refused, its target untouched, the
  // client file still made.
  test_support::WriteFile(work_.File("target"), "untouched");
  fs::create_symlink(work_.File("target"), ca_file);
  EXPECT_FALSE(create_client_auth_files(true).empty());
  EXPECT_EQ("untouched", ReadFile(work_.File("target")));
  EXPECT_TRUE(log.Contains(host::LogLevel::kError, "SECURITY: not writing the service CA file"));
  fs::remove(ca_file);

  // A file of another account.
  test_support::WriteFile(ca_file, "theirs");
  ASSERT_EQ(0, ::chown(ca_file.c_str(), 65534, 65534));
  EXPECT_FALSE(create_client_auth_files(true).empty());
  EXPECT_EQ("theirs", ReadFile(ca_file));
  fs::remove(ca_file);

  // Our own (or none): written.
  create_client_auth_files(true);
  EXPECT_EQ(ReadFile(test_support::Credential("BACK_CA_INTER")), ReadFile(ca_file));
}

TEST_F(CertFilesTest, MissingTextStopsBeforeAnyFileIsWritten) {
  test_support::TempDir empty;
  test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", empty.path().string());
  EXPECT_THROW(create_back_server_cert_files(), common::SettingError);
  EXPECT_TRUE(fs::is_empty(work_.path()));
  EXPECT_THROW(create_client_auth_files(true), common::SettingError);
}

TEST(TemporaryFolder, FollowsTheUsualOrder) {
  test_support::TempDir dir;
  {
    test_support::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    EXPECT_EQ(dir.path().string(), TemporaryFolder());
  }
  test_support::ScopedEnv tmpdir("TMPDIR", "/nonexistent");
  test_support::ScopedEnv temp("TEMP", std::nullopt);
  test_support::ScopedEnv tmp("TMP", std::nullopt);
  EXPECT_EQ("/tmp", TemporaryFolder());
}

}  // namespace
}  // namespace service
