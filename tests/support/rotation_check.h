#pragma once

// The rotation check shared by the Linux and the Windows logging tests:
// the renames onto existing copies differ between the two systems, the
// outcome must not.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "log/log.h"

namespace test_support {

// Writes 200 records of 11 bytes ("record NNN" and a line feed) through
// `sink`, a file sink that writes the bare message, rotates at 100 bytes and
// keeps five copies of "server.log" in `folder`. Then the folder holds the
// live file and its five numbered copies, and the copies, oldest first, and
// the live file last run on without a gap to the last record written.
inline void ExpectRotationKeepsTheNewestRecords(spdlog::sinks::sink& sink, const std::filesystem::path& folder) {
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; ++i) {
    const std::string text = fmt::format("record {:03}", i);
    sink.log(spdlog::details::log_msg(spdlog::source_loc{}, host::kLoggerName, spdlog::level::info, text));
  }
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"server.log", "server.log.1", "server.log.2", "server.log.3", "server.log.4",
                                   "server.log.5"}),
            names);
  auto read = [](const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  std::string all;
  for (int n = 5; n >= 1; --n) {
    const std::string copy = read(folder / ("server.log." + std::to_string(n)));
    EXPECT_LT(copy.size(), 100u) << n;
    all += copy;
  }
  all += read(folder / "server.log");
  const int records_kept = static_cast<int>(all.size() / 11);
  std::string expected;
  for (int i = kRecords - records_kept; i < kRecords; ++i) expected += fmt::format("record {:03}\n", i);
  EXPECT_EQ(expected, all) << "the copies were not shifted onto the existing ones";
  EXPECT_EQ(5 * 9 + 2, records_kept) << "five full copies of nine records and two in the live file";
}

}  // namespace test_support
