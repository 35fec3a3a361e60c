/*
 * Checks the log layouts, the details attached to a record per thread, the rotating file and the
 * fan-out to several outputs. Apart from one logger test, messages are built by hand and given
 * straight to a formatter or sink, so the text can be compared byte for byte. The file tests swap
 * in the console layout, which makes a record's size on disk its payload plus one line feed and
 * the rotation point computable. Umask, file size limit and signal handling belong to the whole
 * process, so the tests that change them put them back.
 */
#include "log/log_sinks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/logger.h>

#include "log/log.h"
#include "tests/support/rotation_check.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using spdlog::details::log_msg;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// spdlog's log_msg refers to the payload without copying it, so the text must live until the
// message has been used. A temporary passed within the same full expression does.
log_msg Message(std::string_view payload, spdlog::level::level_enum level = spdlog::level::info) {
  return log_msg(spdlog::source_loc{"/src/service/command_server.cc", 42, "Serve"}, kLoggerName, level, payload);
}

std::string Format(spdlog::formatter& formatter, const log_msg& msg) {
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// Remembers each record as its formatter (the console layout unless
// replaced) writes it.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RecordingSink() : base_sink(std::make_unique<ConsoleFormatter>()) {}
  // Takes the mutex that base_sink holds while it calls sink_it_, and returns a copy, so a reader
  // is not disturbed by records still arriving.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 protected:
  // Runs with mutex_ already held by base_sink; locking it again here would deadlock. It uses the
  // present formatter_, so a replaced layout shows up in texts().
  void sink_it_(const log_msg& msg) override {
    texts_.push_back(Format(*formatter_, msg));
  }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
};

class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink lets this exception through to whoever called log(), so the fan-out has to catch it.
  void sink_it_(const log_msg&) override { throw spdlog::spdlog_ex("disk full"); }
  void flush_() override {}
};

// --- Layouts -------------------------------------------------------------------

TEST(FileRecordFormatter, FullLineForEachLevel) {
  std::tm local{};
  // The fields are local time, with years counted from 1900 and months from 0, so 2 is March. With
  // tm_isdst at -1 mktime works out daylight saving itself, and the expected text does not depend
  // on the time zone.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 6;
  local.tm_min = 7;
  local.tm_sec = 8;
  local.tm_isdst = -1;
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(9);
  const std::string head = "2024-03-05 06:07:08,009 " + std::to_string(::getpid()) + " " +
                           std::to_string(spdlog::details::os::thread_id()) + " ";
  struct Case {
    spdlog::level::level_enum level;
    std::string name;
  };
  const Case kCases[] = {
      {spdlog::level::debug, "DEBUG"},
      {spdlog::level::info, "INFO"},
      {spdlog::level::warn, "WARNING"},
      {spdlog::level::err, "ERROR"},
  };
  FileRecordFormatter formatter("[p]", "\r\n");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log_msg msg(time, spdlog::source_loc{"/src/service/command_server.cc", 42, "Serve"}, kLoggerName, c.level,
                "hi there");
    EXPECT_EQ(head + c.name + " command_server Serve 42 hi there [p]\r\n", Format(formatter, msg));
  }
}

TEST(FileRecordFormatter, EmptySuffixLeavesTheBlank) {
  FileRecordFormatter formatter("", "\n");
  const std::string line = Format(formatter, Message("message"));
  EXPECT_TRUE(line.ends_with(" Serve 42 message \n")) << line;
  // The copy that spdlog may take keeps suffix and line end; only the time
  // (the first 24 characters) may differ.
  auto copy = formatter.clone();
  EXPECT_EQ(line.substr(24), Format(*copy, Message("message")).substr(24));
}

TEST(Formatters, DetailsOnFurtherLines) {
  struct Case {
    const char* name;
    std::string_view details;
    std::string file_tail;     // after "... Serve 42 "
    std::string console_text;
  };
  // The suffix closes the first line and the details follow it. Line ends inside the details are
  // normalised: a\nb\n gives no empty last line, and a\r\nb gives no doubled carriage return.
  const Case kCases[] = {
      {"none", "", "boom [s]\r\n", "boom\n"},
      {"one line", "std::runtime_error: x", "boom [s]\r\nstd::runtime_error: x\r\n", "boom\nstd::runtime_error: x\n"},
      {"trailing line feed", "a\nb\n", "boom [s]\r\na\r\nb\r\n", "boom\na\nb\n"},
      {"carriage returns", "a\r\nb", "boom [s]\r\na\r\nb\r\n", "boom\na\nb\n"},
  };
  FileRecordFormatter file("[s]", "\r\n");
  ConsoleFormatter console;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedRecordDetails details(c.details);
    const std::string line = Format(file, Message("boom"));
    // The searched text is 10 characters long; what precedes it holds time and ids that change
    // between runs.
    EXPECT_EQ(c.file_tail, line.substr(line.find(" Serve 42 ") + 10));
    EXPECT_EQ(c.console_text, Format(console, Message("boom")));
  }
}

TEST(ScopedRecordDetails, NestsAndStaysOnItsThread) {
  EXPECT_EQ("", CurrentRecordDetails());
  {
    ScopedRecordDetails outer("outer");
    {
      ScopedRecordDetails inner("inner");
      EXPECT_EQ("inner", CurrentRecordDetails());
      // A start value other than the expected empty string shows that the thread did run. Joining
      // before the read keeps the two threads apart.
      std::string seen = "unset";
      std::thread other([&] { seen = std::string(CurrentRecordDetails()); });
      other.join();
      EXPECT_EQ("", seen);
    }
    EXPECT_EQ("outer", CurrentRecordDetails());
  }
  EXPECT_EQ("", CurrentRecordDetails());
}

// --- The rotating file -----------------------------------------------------------

std::shared_ptr<RotatingFileSink> OpenSink(const std::string& path, int64_t max_bytes = MAX_BYTES,
                                           int backup_count = BACKUP_COUNT) {
  // The reason for a failure is dropped; callers check for null.
  std::error_code error;
  auto sink = RotatingFileSink::Open(path, max_bytes, backup_count, error);
  if (sink != nullptr) sink->set_formatter(std::make_unique<ConsoleFormatter>());  // payload + "\n"
  return sink;
}

// Writes one record of exactly `bytes` bytes, line feed included.
void WriteRecord(spdlog::sinks::sink& sink, size_t bytes, char fill) {
  // bytes must be at least 1: a size_t of 0 would wrap around here and ask for a huge string.
  const std::string payload(bytes - 1, fill);
  sink.log(Message(payload));
}

TEST(RotatingFileSink, RotatesBeforeTheRecordThatReachesTheLimit) {
  // The sizes in the table are chosen around this limit.
  static_assert(MAX_BYTES == 2000000);
  struct Case {
    const char* name;
    size_t existing;  // bytes in the file before the sink opens it
    size_t record;    // bytes of the record, line feed included
    bool rotates;
  };
  // A rotation comes first when the file's size plus the record is at or above the limit: 1000000
  // + 1000000 reaches 2000000, while 1000000 + 999999 = 1999999 stays below. An empty file is not
  // rotated even for 3000000 bytes, as that would just leave an empty copy.
  const Case kCases[] = {
      {"reaches exactly the limit", 1000000, 1000000, true},
      {"one byte short", 1000000, 999999, false},
      {"beyond the limit", 1999999, 2, true},
      {"empty file, huge record", 0, 3000000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("server.log");
    const std::string existing(c.existing, 'a');
    WriteFile(path, existing);
    auto sink = OpenSink(path);
    ASSERT_NE(nullptr, sink);
    // The count must start from the bytes already there, or the first rotation would come too
    // late.
    EXPECT_EQ(static_cast<int64_t>(c.existing), sink->size());

    WriteRecord(*sink, c.record, 'b');

    const std::string record = std::string(c.record - 1, 'b') + "\n";
    if (c.rotates) {
      EXPECT_EQ(existing, ReadFile(path + ".1"));
      EXPECT_EQ(record, ReadFile(path));
    } else {
      EXPECT_FALSE(fs::exists(path + ".1"));
      EXPECT_EQ(existing + record, ReadFile(path));
    }
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), sink->size());
  }
}

// A file that cannot be written for a while (its folder gone, a full disk)
// costs the records of that while only: said once on the way (the fan-out
// shows the first failure on standard error), and once in the file when it
// can be written again. No half record stays behind.
TEST(RotatingFileSink, RecordsThatCannotBeWrittenAreSaidOnceAndTheGapIsShown) {
  TempDir dir;
  const std::string path = dir.File("server.log");
  auto sink = OpenSink(path);
  ASSERT_NE(nullptr, sink);
  WriteRecord(*sink, 60, 'a');
  // A file size limit stands in for the full disk: the next record fits
  // half (a short write), then nothing more.
  rlimit before{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write fails with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // 60 of the 90 bytes are used, so 30 bytes of the next record fit. The hard limit stays as it
  // was, since an unprivileged process could not raise it again.
  const rlimit small{90, before.rlim_max};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  EXPECT_THROW(WriteRecord(*sink, 60, 'b'), spdlog::spdlog_ex);
  EXPECT_NO_THROW(WriteRecord(*sink, 60, 'c')) << "said once";
  // The 30 bytes that did get in must have been cut off again.
  EXPECT_EQ(std::string(59, 'a') + "\n", ReadFile(path)) << "no half record";
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &before));
  std::signal(SIGXFSZ, old_handler);

  // The first record that can be written again brings the note ahead of it, counting the lost b
  // and c records.
  WriteRecord(*sink, 10, 'd');
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.starts_with(std::string(59, 'a') + "\n2 log record(s) could not be written to this file from "))
      << text;
  EXPECT_TRUE(text.ends_with("); they reached standard output only\n" + std::string(9, 'd') + "\n")) << text;
  // The note counts towards the size too, or the next rotation would be late.
  EXPECT_EQ(static_cast<int64_t>(text.size()), sink->size());
}

TEST(RotatingFileSink, KeepsTheLiveFileAndFiveNumberedCopies) {
  TempDir dir;
  // A small limit makes few records enough to rotate.
  auto sink = OpenSink(dir.File("server.log"), /*max_bytes=*/100);
  ASSERT_NE(nullptr, sink);
  test_support::ExpectRotationKeepsTheNewestRecords(*sink, dir.path());
}

TEST(RotatingFileSink, ConcurrentWritersNeverMixOrLoseRecords) {
  TempDir dir;
  const std::string path = dir.File("server.log");
  // Large enough that five copies hold everything, small enough to rotate
  // several times under the writers.
  auto sink = OpenSink(path, /*max_bytes=*/4000);
  ASSERT_NE(nullptr, sink);
  // 800 records of 9 bytes make 7200 bytes: more than one file may hold, and well below what the
  // live file and its copies hold together.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) sink->log(Message(fmt::format("t{} n{:04}", t, i)));
    });
  }
  for (auto& writer : writers) writer.join();

  std::string all;
  // The highest number is the oldest copy and the live file the newest, so this order restores the
  // sequence of writing.
  for (int n = BACKUP_COUNT; n >= 1; --n) all += ReadFile(path + "." + std::to_string(n));
  all += ReadFile(path);
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = all.substr(start, end - start);
    int t = -1, i = -1;
    ASSERT_EQ(2, std::sscanf(line.c_str(), "t%d n%d", &t, &i)) << line;
    // sscanf ignores what follows the second number; rebuilding the line catches two records run
    // together.
    ASSERT_EQ(fmt::format("t{} n{:04}", t, i), line);
    ASSERT_EQ(next[t], i) << "records of one thread stay in order and complete";
    ++next[t];
  }
  EXPECT_EQ(all.size(), start) << "no partial line at the end";
  EXPECT_EQ(std::vector<int>(kThreads, kPerThread), next);
}

TEST(RotatingFileSink, AppendsToAnExistingFile) {
  TempDir dir;
  WriteFile(dir.File("old.log"), "earlier\n");
  auto appending = OpenSink(dir.File("old.log"));
  ASSERT_NE(nullptr, appending);
  appending->log(Message("later"));
  EXPECT_EQ("earlier\nlater\n", ReadFile(dir.File("old.log")));
}

// The usual umask of a shell (022) would leave a new file readable by all.
TEST(RotatingFileSink, LiveFileAndEveryCopyAreOwnerOnly) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // mode of a live file found at the start
  };
  const Case kCases[] = {
      {"new file", std::nullopt},
      {"world-readable file of an older release", 0644},
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("server.log");
    if (c.existing) {
      WriteFile(path, "earlier\n");
      ASSERT_EQ(0, ::chmod(path.c_str(), *c.existing));
    }
    auto sink = OpenSink(path, /*max_bytes=*/100);
    ASSERT_NE(nullptr, sink);
    // Looked at before any record: the rotation below renames the file found
    // at the start out of sight, and its mode with it.
    struct stat found {};
    ASSERT_EQ(0, ::stat(path.c_str(), &found));
    EXPECT_EQ(0600u, found.st_mode & 07777) << "as opened";
    // A record takes 11 bytes, so nine fit below the limit of 100 and a hundred need about twelve
    // files. That fills the copy slots and pushes the file found at the start out of the folder.
    for (int i = 0; i < 100; ++i) sink->log(Message(fmt::format("record {:03}", i)));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      struct stat info {};
      ASSERT_EQ(0, ::stat(entry.path().c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 07777) << entry.path();
      ++files;
    }
    EXPECT_EQ(1 + BACKUP_COUNT, files) << "the live file and every copy were looked at";
  }
  ::umask(old_mask);
}

TEST(RotatingFileSink, OpenFailuresAreResults) {
  TempDir dir;
  fs::create_directory(dir.File("folder"));
  struct Case {
    const char* name;
    std::string path;
    std::errc expected;
  };
  const Case kCases[] = {
      {"missing folder", dir.File("missing/server.log"), std::errc::no_such_file_or_directory},
      {"directory at the path", dir.File("folder"), std::errc::is_a_directory},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    EXPECT_EQ(nullptr, RotatingFileSink::Open(c.path, MAX_BYTES, BACKUP_COUNT, error));
    // Error codes are equal only if value and category both match, so Open must report in the
    // generic category, which make_error_code(std::errc) uses.
    EXPECT_EQ(std::make_error_code(c.expected), error);
  }
}

// --- The fan-out -------------------------------------------------------------------

TEST(LogFanout, WithoutOutputsWarningsAndErrorsGoToStandardError) {
  LogFanout fanout;
  testing::internal::CaptureStderr();
  fanout.log(Message("info dropped", spdlog::level::info));
  {
    ScopedRecordDetails details("detail line");
    fanout.log(Message("a warning", spdlog::level::warn));
  }
  fanout.log(Message("an error", spdlog::level::err));
  EXPECT_EQ("a warning\ndetail line\nan error\n", testing::internal::GetCapturedStderr());
}

TEST(LogFanout, PassesRecordsToAttachedOutputsInOrder) {
  LogFanout fanout;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  // An spdlog sink does not check its own level inside log(); the caller does, so the fan-out has
  // to ask each output first.
  second->set_level(spdlog::level::warn);
  fanout.Add(first);
  fanout.Add(second);
  EXPECT_EQ((std::vector<std::shared_ptr<spdlog::sinks::sink>>{first, second}), fanout.outputs());

  testing::internal::CaptureStderr();
  fanout.log(Message("info"));
  fanout.log(Message("warn", spdlog::level::warn));
  fanout.Remove(first);
  fanout.log(Message("after removal", spdlog::level::err));
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "no fallback while outputs are attached";

  EXPECT_EQ((std::vector<std::string>{"info\n", "warn\n"}), first->texts());
  EXPECT_EQ((std::vector<std::string>{"warn\n", "after removal\n"}), second->texts());
}

TEST(LogFanout, FailingOutputDoesNotStopTheOthers) {
  LogFanout fanout;
  auto recording = std::make_shared<RecordingSink>();
  // Added first, so the fan-out has to get past the failure to reach the recording output.
  fanout.Add(std::make_shared<ThrowingSink>());
  fanout.Add(recording);
  testing::internal::CaptureStderr();
  fanout.log(Message("still written"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("disk full")) << err;
  EXPECT_EQ(std::vector<std::string>{"still written\n"}, recording->texts());
}

TEST(LogFanout, LoggerPatternDoesNotReplaceTheOutputsLayouts) {
  auto fanout = std::make_shared<LogFanout>();
  auto recording = std::make_shared<RecordingSink>();
  fanout->Add(recording);
  spdlog::logger logger("pattern-test", fanout);
  // set_pattern gives a formatter to the logger's sinks, here the fan-out. Handing it on would
  // turn the record into [info] plain.
  logger.set_pattern("[%l] %v");
  logger.info("plain");
  EXPECT_EQ(std::vector<std::string>{"plain\n"}, recording->texts());
}

}  // namespace
}  // namespace host
