#include "client/config_manager.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/json_line.h"
#include "client/text_codecs.h"
#include "common/platform.h"
#include "log/loglevel.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using host::LogLevel;
using nlohmann::ordered_json;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kDefaultLine[] =
    "{\"reconnect\": true, \"profile\": {}, \"disconnect\": 0, \"override_manual_dns\": true, "
    "\"show_notification\": true, \"show_connection_window\": true, \"profiles_reverse_sort_flag\": false, "
    "\"allow_legacy_https\": true, \"hide_sys_use_notif\": false, \"check_reachability\": true}";
constexpr char kUndecodable[] = "Unable to decode configuration file";

int ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Every test runs against a settings file in a fresh home folder, so no
// settings file of this machine is ever read or written.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetCfgMgrForTesting(); }

  std::string SettingsPath() const { return home_.File(".BrenProf.conf"); }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedPlatformForTesting platform_{PlatformFamily::kLinux};
  LogCapture log_;
};

TEST_F(SettingsStoreTest, FileContentsInAndOut) {
  using Action = std::function<void(ConfigManager&)>;
  const Action kNothing = [](ConfigManager&) {};
  const Action kReconnectOff = [](ConfigManager& store) { store.set_configuration("reconnect", false); };
  struct Case {
    std::string name;
    std::optional<std::string> file_in;  // nullopt: no file at the start
    Action act;
    std::string file_out;
    std::vector<std::string> errors;
  };
  const std::string ab = R"({"profile": {"a": "QQ==", "b": "Qg=="}})";
  const Case kCases[] = {
      {"first start creates the defaults", std::nullopt, kNothing, kDefaultLine, {}},
      {"a change to defaults", std::nullopt,
       [](ConfigManager& store) { store.set_configuration("disconnect", DISCONNECT_FORCE); },
       "{\"reconnect\": true, \"profile\": {}, \"disconnect\": 2, \"override_manual_dns\": true, "
       "\"show_notification\": true, \"show_connection_window\": true, \"profiles_reverse_sort_flag\": false, "
       "\"allow_legacy_https\": true, \"hide_sys_use_notif\": false, \"check_reachability\": true}",
       {}},
      {"defaults are never added", R"({"reconnect": false})",
       [](ConfigManager& store) { store.set_configuration("show_notification", false); },
       R"({"reconnect": false, "show_notification": false})", {}},
      {"a read alone writes nothing", R"({"reconnect":false})",
       [](ConfigManager& store) { store.get_configuration("show_notification"); }, R"({"reconnect":false})", {}},
      {"foreign members, order and values kept; separators rewritten",
       R"({"zeta":1,"reconnect":true,"list":[1,2.5,{"a":null}],"nested":{"x":"y"}})", kReconnectOff,
       R"({"zeta": 1, "reconnect": false, "list": [1, 2.5, {"a": null}], "nested": {"x": "y"}})", {}},
      {"non-ASCII read as UTF-8 and written as escapes", "{\"name\": \"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
       [](ConfigManager& store) { store.set_configuration("city", "Z\xC3\xBCrich"); },
       R"({"name": "h\u00e9llo \u20ac \ud83d\ude00", "city": "Z\u00fcrich"})", {}},
      {"escapes kept", R"({"k": "q\"b\\s/\n\t\u0001\u007f"})",
       [](ConfigManager& store) { store.set_configuration("x", 1); },
       R"({"k": "q\"b\\s/\n\t\u0001\u007f", "x": 1})", {}},
      // Undecodable files: kept as they are until a save replaces them.
      {"empty file, no save", "", kNothing, "", {kUndecodable}},
      {"empty file", "", kReconnectOff, R"({"reconnect": false})", {kUndecodable}},
      {"truncated", R"({"reconnect": false, "profile": {"a": "QQ)", kReconnectOff, R"({"reconnect": false})",
       {kUndecodable}},
      {"not JSON", "reconnect=false", kReconnectOff, R"({"reconnect": false})", {kUndecodable}},
      {"JSON array", R"([{"show_notification": false}])", kReconnectOff, R"({"reconnect": false})", {kUndecodable}},
      {"JSON text", R"("settings")", kReconnectOff, R"({"reconnect": false})", {kUndecodable}},
      // Bad bytes in an otherwise good file cost only themselves.
      {"not UTF-8", "{\"name\": \"a\xFFz\", \"profile\": {\"a\": \"QQ==\"}}", kReconnectOff,
       R"({"name": "a\ufffdz", "profile": {"a": "QQ=="}, "reconnect": false})", {}},
      // A "profile" of the wrong type.
      {"wrong-type profile kept by other saves", R"({"profile": "abc", "a": 1})",
       [](ConfigManager& store) { store.set_configuration("a", 2); }, R"({"profile": "abc", "a": 2})", {}},
      {"wrong-type profile replaced by a stored profile", R"({"a": 1, "profile": [1], "b": 2})",
       [](ConfigManager& store) { store.set_prev_ovpn_file("x", "work"); },
       R"({"a": 1, "profile": {"work": "eA=="}, "b": 2})", {}},
      {"wrong-type profile: rename and delete write nothing", R"({"profile":7})",
       [](ConfigManager& store) {
         store.edit_prev_profile_name("a", "b");
         store.delete_prev_profile("a");
       },
       R"({"profile":7})", {}},
      // Storing profiles.
      {"first profile starts a map at the end", R"({"reconnect": false})",
       [](ConfigManager& store) { store.set_prev_ovpn_file("client\nremote vpn.example 1194\n"); },
       R"({"reconnect": false, "profile": {"default": "Y2xpZW50CnJlbW90ZSB2cG4uZXhhbXBsZSAxMTk0Cg=="}})", {}},
      {"empty map keeps its place", R"({"profile": {}, "z": 0})",
       [](ConfigManager& store) { store.set_prev_ovpn_file("\xC3\xA9", "e"); },
       R"({"profile": {"e": "w6k="}, "z": 0})", {}},
      {"a stored name keeps its place", ab, [](ConfigManager& store) { store.set_prev_ovpn_file("C", "a"); },
       R"({"profile": {"a": "Qw==", "b": "Qg=="}})", {}},
      {"a new name goes to the end", ab, [](ConfigManager& store) { store.set_prev_ovpn_file("C", "c"); },
       R"({"profile": {"a": "QQ==", "b": "Qg==", "c": "Qw=="}})", {}},
      // Renaming.
      {"rename a to c", ab, [](ConfigManager& store) { store.edit_prev_profile_name("a", "c"); },
       R"({"profile": {"b": "Qg==", "c": "QQ=="}})", {}},
      {"rename onto a stored name replaces it in its place", ab,
       [](ConfigManager& store) { store.edit_prev_profile_name("b", "a"); }, R"({"profile": {"a": "Qg=="}})", {}},
      {"rename to the own name moves to the end", ab,
       [](ConfigManager& store) { store.edit_prev_profile_name("a", "a"); },
       R"({"profile": {"b": "Qg==", "a": "QQ=="}})", {}},
      {"rename of a name not stored writes nothing", R"({"profile":{"a":"QQ=="}})",
       [](ConfigManager& store) { store.edit_prev_profile_name("x", "y"); }, R"({"profile":{"a":"QQ=="}})", {}},
      // Deleting.
      {"delete of a name not stored still writes", R"({"profile":{"a":"QQ=="}})",
       [](ConfigManager& store) { store.delete_prev_profile("x"); }, R"({"profile": {"a": "QQ=="}})", {}},
      {"delete on an empty map writes nothing", R"({"profile":{},"a":1})",
       [](ConfigManager& store) { store.delete_prev_profile("x"); }, R"({"profile":{},"a":1})", {}},
      {"delete without a map writes nothing", R"({"a":1})",
       [](ConfigManager& store) { store.delete_prev_profile("a"); }, R"({"a":1})", {}},
      {"deleting the last profile leaves an empty map", R"({"profile": {"a": "QQ=="}, "z": 0})",
       [](ConfigManager& store) { store.delete_prev_profile("a"); }, R"({"profile": {}, "z": 0})", {}},
      // Reading a stored profile that does not decode.
      {"an undecodable stored profile is reported and nothing written", R"({"profile":{"solo":"!!"}})",
       [](ConfigManager& store) { EXPECT_EQ(std::nullopt, store.get_previous_ovpn_file()); },
       R"({"profile":{"solo":"!!"}})", {"Stored profile solo is not Base64"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::filesystem::remove(SettingsPath());
    if (c.file_in) WriteFile(SettingsPath(), *c.file_in);
    ConfigManager store;
    c.act(store);
    EXPECT_EQ(c.file_out, ReadFile(SettingsPath()));
    EXPECT_EQ(c.errors, log.Messages(LogLevel::kError));
  }
}

TEST_F(SettingsStoreTest, ReadsFallBackToDefaults) {
  struct Case {
    std::string file_in, key;
    ordered_json value;
  };
  const char kFile[] = R"({"reconnect": false, "custom": [1], "nothing": null})";
  const Case kCases[] = {
      {kFile, "reconnect", false},
      {kFile, "show_notification", true},
      {kFile, "disconnect", DISCONNECT_AUTO},
      {kFile, "profile", ordered_json::object()},
      {kFile, "custom", ordered_json::array({1})},
      {kFile, "nothing", nullptr},
      {kFile, "in neither", nullptr},
      {"{", "reconnect", true},
      {"{", "check_reachability", true},
      {"{", "hide_sys_use_notif", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file_in + " " + c.key);
    WriteFile(SettingsPath(), c.file_in);
    ConfigManager store;
    EXPECT_EQ(c.value, store.get_configuration(c.key));
  }
  WriteFile(SettingsPath(), kFile);
  EXPECT_EQ(false, ConfigManager().get_configuration()) << "the key defaults to \"reconnect\"";
}

TEST_F(SettingsStoreTest, ProfileLookups) {
  struct Case {
    std::string name;
    std::string profile_member;  // the value of "profile", or "" for none
    std::string prev_name;
    std::vector<std::pair<std::string, std::optional<std::string>>> texts;  // asked name -> answer
    std::vector<std::string> errors;
  };
  const std::optional<std::string> kNone = kNoStoredProfile;
  const Case kCases[] = {
      {"no map", "", "default", {{"default", kNone}}, {}},
      {"empty map", "{}", "default", {{"default", kNone}, {"home", kNone}}, {}},
      {"map of the wrong type", R"("default")", "default", {{"default", kNone}}, {}},
      {"a lone profile answers for any name", R"({"work": "Vw=="})", "work",
       {{"home", "W"}, {"default", "W"}, {"work", "W"}}, {}},
      {"default beside another", R"({"default": "RA==", "work": "Vw=="})", "default",
       {{"home", kNone}, {"default", "D"}, {"work", "W"}}, {}},
      {"two without default", R"({"a": "QQ==", "b": "Qg=="})", "default", {{"default", kNone}, {"b", "B"}}, {}},
      {"non-ASCII profile", R"({"e": "w6k="})", "e", {{"e", "\xC3\xA9"}}, {}},
      {"empty profile text", R"({"e": ""})", "e", {{"e", ""}}, {}},
      {"not Base64", R"({"solo": "QQ"})", "solo", {{"x", std::nullopt}}, {"Stored profile solo is not Base64"}},
      {"not UTF-8", R"({"solo": "/w=="})", "solo", {{"x", std::nullopt}}, {"Stored profile solo is not UTF-8 text"}},
      {"not text", R"({"solo": 5})", "solo", {{"x", std::nullopt}}, {"Stored profile solo is not text"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(SettingsPath(), c.profile_member.empty() ? "{}" : "{\"profile\": " + c.profile_member + "}");
    ConfigManager store;
    LogCapture log;
    EXPECT_EQ(c.prev_name, store.get_prev_profile_name());
    for (const auto& [asked, answer] : c.texts) {
      SCOPED_TRACE(asked);
      EXPECT_EQ(answer, store.get_previous_ovpn_file(asked));
    }
    EXPECT_EQ(c.errors, log.Messages(LogLevel::kError));
  }
}

TEST_F(SettingsStoreTest, StoredProfilesRoundTripAndTheListIsLive) {
  ConfigManager store;
  const std::string text = "client\n<key>\n-----BEGIN PRIVATE KEY-----\nx\xC3\xA9\n</key>\n";
  ASSERT_TRUE(store.set_prev_ovpn_file(text, "work"));
  EXPECT_EQ(text, ConfigManager().get_previous_ovpn_file("work"));

  ordered_json* list = store.get_profile_list();
  ASSERT_NE(nullptr, list);
  (*list)["home"] = Base64Encode("H");
  EXPECT_EQ("H", store.get_previous_ovpn_file("home")) << "in memory at once";
  EXPECT_FALSE(ConfigManager().get_profile_list()->contains("home")) << "not saved yet";
  ASSERT_TRUE(store.set_configuration("reconnect", false));
  EXPECT_EQ("H", ConfigManager().get_previous_ovpn_file("home")) << "saved with the next change";
}

TEST_F(SettingsStoreTest, NoProfileListWithoutAMap) {
  for (const char* file : {R"({"a": 1})", R"({"profile": [1]})", "{"}) {
    SCOPED_TRACE(file);
    WriteFile(SettingsPath(), file);
    EXPECT_EQ(nullptr, ConfigManager().get_profile_list());
  }
}

TEST_F(SettingsStoreTest, DebugLinesNeverShowAStoredProfile) {
  ConfigManager store;
  store.set_prev_ovpn_file("secret-key-material", "work");
  store.set_configuration("reconnect", false);
  store.edit_prev_profile_name("work", "office");
  const std::string encoded = Base64Encode("secret-key-material");
  std::vector<std::string> conflists;
  for (const auto& record : log_.records()) {
    EXPECT_THAT(record.message, ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(record.message, ::testing::Not(HasSubstr(encoded)));
    if (record.message.rfind("Conflist ", 0) == 0) conflists.push_back(record.message);
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, "Proflist is None"));
  ASSERT_EQ(3u, conflists.size());
  EXPECT_THAT(conflists[0], HasSubstr(R"("profile": ["work"])"));
  EXPECT_THAT(conflists[1], HasSubstr(R"("reconnect": false, "profile": ["work"])"));
  EXPECT_THAT(conflists[2], HasSubstr(R"("profile": ["office"])"));
}

TEST_F(SettingsStoreTest, FileIsOwnerOnlyAndNoTemporaryFileStays) {
  ConfigManager store;
  EXPECT_EQ(0600, ModeOf(SettingsPath())) << "created";
  ASSERT_EQ(0, ::chmod(SettingsPath().c_str(), 0644));
  ASSERT_TRUE(store.set_prev_ovpn_file("x", "work"));
  EXPECT_EQ(0600, ModeOf(SettingsPath())) << "saved";
  EXPECT_THAT(FolderEntries(home_.path()), ElementsAre(".BrenProf.conf"));
}

TEST_F(SettingsStoreTest, UnwritableFolderIsLoggedOnceAndReadsGiveDefaults) {
  ScopedEnv home("HOME", home_.File("missing"));
  ConfigManager store;
  EXPECT_FALSE(store.loaded());
  EXPECT_THAT(log_.Messages(LogLevel::kError),
              ElementsAre(HasSubstr("Cannot create a temporary file beside " + home_.File("missing/.BrenProf.conf"))));
  EXPECT_EQ(true, store.get_configuration());
  EXPECT_FALSE(store.set_configuration("reconnect", false));
  EXPECT_EQ(false, store.get_configuration()) << "kept in memory";
  EXPECT_THAT(FolderEntries(home_.path()), IsEmpty());

  // Nothing was there to lose: once the folder exists, a save makes the file.
  std::filesystem::create_directory(home_.File("missing"));
  EXPECT_TRUE(store.set_configuration("show_notification", false));
  EXPECT_EQ(R"({"reconnect": false, "show_notification": false})", ReadFile(home_.File("missing/.BrenProf.conf")));
}

// Root reads any file: a thread that gives up the two capabilities that
// allow it meets a file's mode like any other account. Capabilities belong
// to each thread, so the rest of the test process keeps them.
bool GiveUpReadingAnyFile() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A settings file that is there but cannot be read may hold every stored
// profile; a save from the empty settings would drop them all.
TEST_F(SettingsStoreTest, ExistingFileThatCannotBeReadIsNeverReplaced) {
  const std::string kStored = R"({"profile": {"work": "Vw=="}})";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string load_error;
    std::function<void(const std::string&)> check;  // the entry afterwards
  };
  const Case kCases[] = {
      {"no permission to read",
       [&](const std::string& path) {
         WriteFile(path, kStored);
         ASSERT_EQ(0, ::chmod(path.c_str(), 0200));
       },
       "Cannot open " + SettingsPath() + ": Permission denied",
       [&](const std::string& path) {
         EXPECT_EQ(0200, ModeOf(path));
         EXPECT_EQ(kStored, ReadFile(path));
       }},
      {"a folder in its place", [](const std::string& path) { std::filesystem::create_directory(path); },
       "Cannot read " + SettingsPath() + ": not a regular file",
       [](const std::string& path) { EXPECT_TRUE(std::filesystem::is_directory(path)); }},
      {"a pipe in its place", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
       "Cannot read " + SettingsPath() + ": not a regular file",
       [](const std::string& path) { EXPECT_TRUE(std::filesystem::is_fifo(path)); }},
  };
  const std::string refused = "Cannot replace " + SettingsPath() + ": it exists but could not be read";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(SettingsPath());
    c.plant(SettingsPath());
    LogCapture log;
    std::thread unprivileged([] {
      ASSERT_TRUE(GiveUpReadingAnyFile());
      ConfigManager store;
      EXPECT_FALSE(store.loaded());
      EXPECT_EQ(true, store.get_configuration()) << "reads answer the defaults";
      EXPECT_EQ(nullptr, store.get_profile_list());
      EXPECT_FALSE(store.set_prev_ovpn_file("x", "home"));
      EXPECT_FALSE(store.set_configuration("reconnect", false));
    });
    unprivileged.join();
    EXPECT_THAT(log.Messages(LogLevel::kError), ElementsAre(c.load_error, HasSubstr(refused), HasSubstr(refused)));
    c.check(SettingsPath());
    EXPECT_THAT(FolderEntries(home_.path()), ElementsAre(".BrenProf.conf")) << "no temporary file left";
  }
}

TEST_F(SettingsStoreTest, LockIsReentrantAroundFileAccess) {
  std::lock_guard<std::recursive_mutex> held(CFG_MGR_LOCK);
  ConfigManager store;  // takes the lock again for the load, and again inside create
  EXPECT_TRUE(store.loaded());
  EXPECT_TRUE(store.set_configuration("reconnect", false));
}

TEST_F(SettingsStoreTest, ConcurrentInstancesLeaveOneWholeFile) {
  auto writer = [](std::string key) {
    ConfigManager store;
    for (int i = 0; i < 50; ++i) store.set_prev_ovpn_file(std::string(1000, 'a' + i % 26), key);
  };
  std::thread first(writer, "first");
  std::thread second(writer, "second");
  first.join();
  second.join();
  ConfigManager reread;
  EXPECT_TRUE(reread.loaded());
  EXPECT_FALSE(log_.Contains(LogLevel::kError, kUndecodable));
  EXPECT_THAT(FolderEntries(home_.path()), ElementsAre(".BrenProf.conf"));
}

// Paths of every platform family, without touching any file.
TEST(SettingsPaths, ByPlatformAndEnvironment) {
  struct Case {
    PlatformFamily family;
    std::optional<std::string> home, appdata;
    std::string dir, file;
  };
  const Case kCases[] = {
      {PlatformFamily::kWindows, "/h", "C:\\Users\\me\\AppData\\Roaming", "C:\\Users\\me\\AppData\\Roaming",
       "C:\\Users\\me\\AppData\\Roaming\\BrenProf.conf"},
      {PlatformFamily::kWindows, "/h", "C:\\Data\\", "C:\\Data\\", "C:\\Data\\BrenProf.conf"},
      {PlatformFamily::kWindows, "/h", std::nullopt, "", ""},
      {PlatformFamily::kWindows, "/h", "", "", ""},
      {PlatformFamily::kLinux, "/home/me", "C:\\x", "/home/me", "/home/me/.BrenProf.conf"},
      {PlatformFamily::kMacOS, "/Users/me/", std::nullopt, "/Users/me", "/Users/me/.BrenProf.conf"},
      {PlatformFamily::kBsd, "/", std::nullopt, "/", "/.BrenProf.conf"},
      {PlatformFamily::kOther, "/h//", std::nullopt, "/h", "/h/.BrenProf.conf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.home.value_or("-") + " " +
                 c.appdata.value_or("-"));
    ScopedPlatformForTesting platform(c.family);
    ScopedEnv home("HOME", c.home);
    ScopedEnv appdata("APPDATA", c.appdata);
    EXPECT_EQ(c.dir, get_conf_dir());
    EXPECT_EQ(c.file, get_conf_file());
  }
}

TEST(SettingsPaths, UnsetHomeUsesTheAccountEntry) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  ScopedEnv home("HOME", std::nullopt);
  const struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry->pw_dir, get_conf_dir());
}

TEST(SettingsPaths, NoAppdataMeansNoFileAndNoSave) {
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  ScopedEnv appdata("APPDATA", std::nullopt);
  LogCapture log;
  ConfigManager store;
  EXPECT_FALSE(store.loaded());
  EXPECT_EQ("", store.path());
  EXPECT_FALSE(store.set_configuration("reconnect", false));
  EXPECT_THAT(log.Messages(LogLevel::kError),
              ElementsAre("No folder for the settings file: APPDATA is not set",
                          "Cannot save the settings: there is no settings file path"));
}

TEST_F(SettingsStoreTest, ServiceStartupLoadsItsOwnFile) {
  EXPECT_TRUE(LoadServiceSettingsStore());
  EXPECT_EQ(SettingsPath(), CFG_MGR().path());
  EXPECT_EQ(kDefaultLine, ReadFile(SettingsPath()));
  EXPECT_EQ(0600, ModeOf(SettingsPath()));
  EXPECT_THAT(log_.Messages(LogLevel::kError), IsEmpty());
}

TEST_F(SettingsStoreTest, ServiceStartupFailuresAreOneErrorLine) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const Case kCases[] = {
      {"missing folder", [this] { ::setenv("HOME", home_.File("missing").c_str(), 1); }},
      {"undecodable file", [this] { WriteFile(SettingsPath(), "{\"reconnect\": tru"); }},
      {"settings path is a folder", [this] { std::filesystem::create_directory(SettingsPath()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", home_.path().string());  // restores what prepare may change
    std::filesystem::remove_all(SettingsPath());
    c.prepare();
    ResetCfgMgrForTesting();
    LogCapture log;
    EXPECT_FALSE(LoadServiceSettingsStore());
    EXPECT_EQ(1u, log.Messages(LogLevel::kError).size());
  }
}

// A crash in the middle of a save must never leave a file that does not
// decode. A writer process saves a large profile map again and again and is
// killed at varying points; after each kill the file must be whole.
class KilledWriterTest : public SettingsStoreTest {
 protected:
  static constexpr int kProfiles = 150;

  static std::string ProfileText(int round, int index) {
    std::string text = "# profile " + std::to_string(index) + " round " + std::to_string(round) + "\n";
    while (text.size() < 8000) text += "remote vpn-\xC3\xA9.example.net 1194 udp\n";
    return text;
  }

  void SeedFile() {
    ordered_json map = ordered_json::object();
    for (int i = 0; i < kProfiles; ++i) map["p" + std::to_string(i)] = Base64Encode(ProfileText(0, i));
    ordered_json settings = DEFAULT_DICT;
    settings["profile"] = std::move(map);
    WriteFile(SettingsPath(), ToJsonLine(settings));
  }

  // In the child: saves until killed, writing one byte to `progress` before
  // each save. Never returns.
  [[noreturn]] static void RunWriter(int round, int progress) {
    ConfigManager store;
    for (int i = 0; i < 100000; ++i) {
      const char mark = 'x';
      if (::write(progress, &mark, 1) != 1) break;
      store.set_prev_ovpn_file(ProfileText(round, i % kProfiles), "p" + std::to_string(i % kProfiles));
    }
    ::_exit(0);
  }

  // Starts a writer, lets it begin `saves` saves, waits `delay_us` more and
  // kills it. False when the writer could not be started or stopped early.
  bool KillWriterDuringSaves(int round, int saves, int delay_us) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      RunWriter(round, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    bool started = pid > 0;
    for (int seen = 0; started && seen < saves; ++seen) {
      char mark;
      started = ::read(pipe_fds[0], &mark, 1) == 1;
    }
    if (started && delay_us > 0) ::usleep(static_cast<useconds_t>(delay_us));
    ::close(pipe_fds[0]);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      started = started && WIFSIGNALED(status);
    }
    return started;
  }

  // Removes what a killed writer left behind: at most its one temporary file.
  int RemoveLeftoverTemporaryFiles() {
    int count = 0;
    for (const std::string& name : FolderEntries(home_.path())) {
      if (name == ".BrenProf.conf") continue;
      EXPECT_THAT(name, ::testing::StartsWith(".BrenProf.conf.tmp-"));
      std::filesystem::remove(home_.path() / name);
      ++count;
    }
    return count;
  }
};

TEST_F(KilledWriterTest, FileAlwaysDecodes) {
  SeedFile();
  // The kills are spread over the length of one save on this machine, so
  // that they land in every step of it: encoding, writing, flushing and
  // renaming. The measurement only places the kills; nothing is asserted
  // about time.
  const auto started = std::chrono::steady_clock::now();
  ConfigManager().set_prev_ovpn_file(ProfileText(0, 0), "p0");
  const auto save_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  int leftovers = 0;
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(KillWriterDuringSaves(round, 1 + round % 3, static_cast<int>(save_us * (round % 10) / 8)));
    const int left = RemoveLeftoverTemporaryFiles();
    EXPECT_LE(left, 1);
    leftovers += left;

    LogCapture log;
    ConfigManager store;
    ASSERT_TRUE(store.loaded());
    ASSERT_NE(nullptr, store.get_profile_list());
    ASSERT_EQ(static_cast<size_t>(kProfiles), store.get_profile_list()->size());
    for (int i = 0; i < kProfiles; ++i) {
      const std::optional<std::string> text = store.get_previous_ovpn_file("p" + std::to_string(i));
      ASSERT_TRUE(text.has_value());
      EXPECT_THAT(*text, ::testing::StartsWith("# profile " + std::to_string(i) + " round "));
    }
    EXPECT_EQ(0600, ModeOf(SettingsPath()));
    EXPECT_THAT(log.Messages(LogLevel::kError), IsEmpty());
  }
  RecordProperty("kills_inside_a_write", leftovers);
}

}  // namespace
}  // namespace client
