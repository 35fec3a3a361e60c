#pragma once

// The outputs behind the logger "vpnc": the size-rotated log file, the two
// record layouts (file line and console line), and the fan-out that lets
// outputs be attached and detached while other threads log.
//
// Only the logging unit and tests include this header; everything else
// logs through log/log.h.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "common/unique_fd.h"

namespace host {

// --- The details of the record being written ---------------------------
//
// LogWithDetails appends a failure's description after the first line of a
// record. spdlog's log_msg has no slot for such extra text, so Emit() keeps
// it in a thread-local for the duration of its logger call. That is sound
// because "vpnc" is a synchronous logger: every output formats the record
// on the calling thread before the call returns. An asynchronous logger
// would format on its worker thread and see no details.

// The details of the record that the calling thread is writing right now;
// empty outside Emit() or for a record without details.
std::string_view CurrentRecordDetails();

// Makes CurrentRecordDetails() answer `details` on this thread while it
// lives. `details` must outlive the object.
class ScopedRecordDetails {
 public:
  explicit ScopedRecordDetails(std::string_view details);
  ~ScopedRecordDetails();
  ScopedRecordDetails(const ScopedRecordDetails&) = delete;
  ScopedRecordDetails& operator=(const ScopedRecordDetails&) = delete;

 private:
  std::string_view previous_;
};

// --- Layouts ------------------------------------------------------------

// The file line: "date time,ms pid thread LEVEL module function line
// message suffix" followed by `line_end`, then the record's details (if
// any) on further lines, each ended by `line_end`. The module is read from
// the record's source file name, reduced to the base name without
// extension; the function is taken as it stands.
class FileRecordFormatter final : public spdlog::formatter {
 public:
  FileRecordFormatter(std::string suffix, std::string line_end);
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::string suffix_;
  std::string line_end_;
};

// The console line: the bare message and "\n", then the details (if any)
// on further lines.
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The file name of a level in a record: DEBUG, INFO, WARNING, ERROR (and
// TRACE, CRITICAL for levels that our own calls never use).
std::string_view LevelName(spdlog::level::level_enum level);

// --- The size-rotated log file ------------------------------------------

// Appends whole records to a file and rotates it by size. Before each
// record, the formatted record (line end included) is measured; when the
// file is not empty, its size plus that length reaches `max_bytes`, and the
// path is a regular file, the file is rotated first: name.(n) moves to
// name.(n+1) for n = backup_count-1 .. 1, the live file moves to name.1,
// and a new empty live file is opened. An empty file is never rotated.
//
// Records are written with ::write, unbuffered, so each one is on disk
// when log() returns. Thread-safe (base_sink's mutex covers a write and
// the rotation before it).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending, creating it when missing. A regular file
  // is made owner-only (0600) whatever the umask, and so is each numbered
  // copy, since a copy is the live file renamed.
  // Returns nullptr and sets `error` when it cannot be opened (missing
  // folder, no permission, a directory at that path).
  static std::shared_ptr<RotatingFileSink> Open(const std::string& path, int64_t max_bytes,
                                                int backup_count, std::error_code& error);

  // The size of the live file as this sink counts it.
  int64_t size();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFileSink(std::string path, common::UniqueFd fd, int64_t size, int64_t max_bytes,
                   int backup_count);

  // Counts a record that could not be written; the first of a run of
  // them throws (so the fan-out says so once), the others are only counted.
  void Lost(const spdlog::details::log_msg& msg, int error, std::string_view what);
  bool ShouldRotate(size_t record_bytes) const;
  void Rotate();
  bool Reopen();
  std::string CopyName(int n) const;

  const std::string path_;
  const int64_t max_bytes_;
  const int backup_count_;
  common::UniqueFd fd_;  // GUARDED_BY(mutex_); invalid after a failed reopen
  int64_t size_;         // GUARDED_BY(mutex_)
  // Records not written since the last one that was, when, and why.
  int64_t lost_ = 0;        // GUARDED_BY(mutex_)
  std::string lost_since_;  // GUARDED_BY(mutex_)
  std::string lost_error_;  // GUARDED_BY(mutex_)
};

// --- The fan-out --------------------------------------------------------

// The one sink of "vpnc". It passes each record to the outputs attached at
// run time (the pair of init_logging, a test's capture), in the order they
// were attached. With no output attached it falls back to writing warnings
// and errors as bare text to standard error, so that early failures are not
// lost; information records are dropped then (the logger's threshold is
// WARNING until init_logging).
//
// Add(), Remove() and log() may run on any threads at once. A record is
// passed on under the fan-out's lock, so once Remove() returns the removed
// output receives nothing more. Outputs must not log to "vpnc" themselves.
class LogFanout final : public spdlog::sinks::sink {
 public:
  void Add(std::shared_ptr<spdlog::sinks::sink> output);
  void Remove(const std::shared_ptr<spdlog::sinks::sink>& output);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs() const;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // Each output keeps its own layout: a pattern set on the logger must not
  // replace the file layout, so these do nothing.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void WriteFallback(const spdlog::details::log_msg& msg);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;  // GUARDED_BY(mutex_)
};

// The fan-out of "vpnc", created together with logger().
LogFanout& LoggerOutputs();

}  // namespace host
