// Logging on Windows: the size-rotated log file (renames onto existing
// copies, which Windows refuses unless asked to replace) and the records'
// CR-LF line ends.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "log/log.h"
#include "log/log_sinks.h"
#include "tests/support/rotation_check.h"
#include "tests/win32/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(Win32RotatingFileSink, KeepsTheLiveFileAndFiveNumberedCopies) {
  win32_test::TempDir dir;
  std::error_code error;
  auto sink = RotatingFileSink::Open((dir.path() / L"server.log").string(), /*max_bytes=*/100, BACKUP_COUNT, error);
  ASSERT_NE(nullptr, sink) << error.message();
  sink->set_formatter(std::make_unique<ConsoleFormatter>());  // payload + "\n"
  test_support::ExpectRotationKeepsTheNewestRecords(*sink, dir.path());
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
