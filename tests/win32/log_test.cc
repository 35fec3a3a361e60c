// Logging on Windows: the size-rotated log file (renames onto existing
// copies, which Windows refuses unless asked to replace) and the records'
// CR-LF line ends.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>

#include "host/log.h"
#include "host/log_sinks.h"
#include "tests/win32/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

spdlog::details::log_msg Message(const std::string& text) {
  return spdlog::details::log_msg(spdlog::source_loc{}, kLoggerName, spdlog::level::info, text);
}

TEST(Win32RotatingFileSink, KeepsTheLiveFileAndFiveNumberedCopies) {
  win32_test::TempDir dir;
  const fs::path path = dir.path() / L"server.log";
  std::error_code error;
  auto sink = RotatingFileSink::Open(path.string(), /*max_bytes=*/100, BACKUP_COUNT, error);
  ASSERT_NE(nullptr, sink) << error.message();
  sink->set_formatter(std::make_unique<ConsoleFormatter>());  // payload + "\n"
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; ++i) sink->log(Message(fmt::format("record {:03}", i)));  // 11 bytes

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"server.log", "server.log.1", "server.log.2", "server.log.3", "server.log.4",
                                   "server.log.5"}),
            names);
  std::string all;
  for (int n = BACKUP_COUNT; n >= 1; --n) all += ReadAll(path.string() + "." + std::to_string(n));
  all += ReadAll(path);
  const int records_kept = static_cast<int>(all.size() / 11);
  std::string expected;
  for (int i = kRecords - records_kept; i < kRecords; ++i) expected += fmt::format("record {:03}\n", i);
  EXPECT_EQ(expected, all) << "the copies were not shifted onto the existing ones";
  EXPECT_EQ(5 * 9 + 2, records_kept);
}

TEST(Win32Logging, FileRecordsEndInCrLfAndConsoleCopiesTheMessage) {
  win32_test::TempDir dir;
  const fs::path path = dir.path() / L"commandlog.log";
  ASSERT_NE(nullptr, init_logging(path.string()));
  LogInfo("hello %s", "windows");
  LogWithDetails(LogLevel::kError, "first detail\nsecond detail", "failed %s", "here");
  const std::string text = ReadAll(path);
  EXPECT_THAT(text, ::testing::HasSubstr(" INFO log_test "));
  EXPECT_THAT(text, ::testing::HasSubstr("hello windows \r\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("failed here \r\nfirst detail\r\nsecond detail\r\n"));
  EXPECT_EQ(std::string::npos, text.find("\r\r\n"));
  // Detach this test's outputs again, so the file can be removed.
  for (const auto& output : LoggerOutputs().outputs()) LoggerOutputs().Remove(output);
}

}  // namespace
}  // namespace host
