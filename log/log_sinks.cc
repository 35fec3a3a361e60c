#include "log/log_sinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/os.h>

#include "common/unique_file.h"
#include "log/log.h"

namespace host {
namespace {

thread_local std::string_view t_record_details;

// Appends `details` on lines of their own, each ended by `line_end`. A
// trailing line feed of the details is dropped so that no blank line
// follows them.
void AppendDetails(std::string_view details, std::string_view line_end, spdlog::memory_buf_t& dest) {
  while (!details.empty() && (details.back() == '\n' || details.back() == '\r')) {
    details.remove_suffix(1);
  }
  while (!details.empty()) {
    size_t end = details.find('\n');
    std::string_view line = details.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    dest.append(line);
    dest.append(line_end);
    details = end == std::string_view::npos ? std::string_view() : details.substr(end + 1);
  }
}

void AppendText(std::string_view text, spdlog::memory_buf_t& dest) { dest.append(text); }

int OpenForAppend(const std::string& path) {
#if defined(_WIN32)
  // O_NOINHERIT is Windows's O_CLOEXEC; O_BINARY writes the records' own
  // line ends untranslated. The mode only sets the read-only bit there.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  // Logs tell who connected where and why it failed: root's only. The mode
  // asked at creation passes through the umask, so it is set again; a log
  // left world-readable by an older release is tightened the same way. A
  // mode that cannot be set does not cost the log.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) common::MakeOwnerOnly(fd);
  return fd;
#endif
}

}  // namespace

std::string_view CurrentRecordDetails() { return t_record_details; }

ScopedRecordDetails::ScopedRecordDetails(std::string_view details)
    : previous_(std::exchange(t_record_details, details)) {}

ScopedRecordDetails::~ScopedRecordDetails() { t_record_details = previous_; }

std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

// --- FileRecordFormatter -------------------------------------------------

FileRecordFormatter::FileRecordFormatter(std::string suffix, std::string line_end)
    : suffix_(std::move(suffix)), line_end_(std::move(line_end)) {}

void FileRecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto since_epoch = msg.time.time_since_epoch();
  const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
  const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
  const char* file = msg.source.filename != nullptr ? msg.source.filename : "";
  const char* function = msg.source.funcname != nullptr ? msg.source.funcname : "";
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} {} {} {} {} {} ",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis, spdlog::details::os::pid(), msg.thread_id, LevelName(msg.level),
                 ModuleName(file), function, msg.source.line);
  AppendText(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  dest.push_back(' ');
  AppendText(suffix_, dest);
  AppendText(line_end_, dest);
  AppendDetails(CurrentRecordDetails(), line_end_, dest);
}

std::unique_ptr<spdlog::formatter> FileRecordFormatter::clone() const {
  return std::make_unique<FileRecordFormatter>(suffix_, line_end_);
}

// --- ConsoleFormatter ------------------------------------------------------

void ConsoleFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  AppendText(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  dest.push_back('\n');
  AppendDetails(CurrentRecordDetails(), "\n", dest);
}

std::unique_ptr<spdlog::formatter> ConsoleFormatter::clone() const {
  return std::make_unique<ConsoleFormatter>();
}

// --- RotatingFileSink ------------------------------------------------------

std::shared_ptr<RotatingFileSink> RotatingFileSink::Open(const std::string& path, int64_t max_bytes,
                                                         int backup_count, std::error_code& error) {
  common::UniqueFd fd(OpenForAppend(path));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    return nullptr;
  }
  error.clear();
  // Not make_shared: the constructor is private so that no sink exists
  // without an open file.
  return std::shared_ptr<RotatingFileSink>(
      new RotatingFileSink(path, std::move(fd), info.st_size, max_bytes, backup_count));
}

RotatingFileSink::RotatingFileSink(std::string path, common::UniqueFd fd, int64_t size,
                                   int64_t max_bytes, int backup_count)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      fd_(std::move(fd)),
      size_(size) {}

int64_t RotatingFileSink::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t record;
  formatter_->format(msg, record);
  if (ShouldRotate(record.size())) Rotate();
  // A failed reopen (after a rotation, or the folder vanished) is retried
  // with each record, so logging resumes once the path is writable again.
  if (!fd_.valid() && !Reopen()) {
    Lost(msg, errno, "cannot open log file ");
    return;
  }
  if (lost_ > 0) {
    // The first record that can be written again is preceded by what was
    // lost, so the file itself shows its gap.
    const std::string text = fmt::format(
        "{} log record(s) could not be written to this file from {} on ({}); they reached standard output only",
        lost_, lost_since_, lost_error_);
    const spdlog::details::log_msg notice(msg.time, spdlog::source_loc{__FILE__, __LINE__, "sink_it_"},
                                          msg.logger_name, spdlog::level::warn, text);
    spdlog::memory_buf_t gap;
    formatter_->format(notice, gap);
    gap.append(record.data(), record.data() + record.size());
    record = std::move(gap);
  }
  if (const int error = common::WriteAll(fd_.get(), std::string_view(record.data(), record.size()))) {
    // Half a record would run into the next one: the file goes back to
    // where this record began.
#if defined(_WIN32)
    ::_chsize_s(fd_.get(), size_);
#else
    if (::ftruncate(fd_.get(), size_) != 0) size_ = ::lseek(fd_.get(), 0, SEEK_END);
#endif
    Lost(msg, error, "cannot write log file ");
    return;
  }
  size_ += static_cast<int64_t>(record.size());
  lost_ = 0;
}

void RotatingFileSink::Lost(const spdlog::details::log_msg& msg, int error, std::string_view what) {
  if (lost_++ > 0) return;  // said once: a full disk must not double every record on standard error
  const std::tm local = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(msg.time));
  lost_since_ = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  lost_error_ = std::generic_category().message(error);
  // The fan-out shows this on standard error, once, and goes on with the
  // other outputs.
  throw spdlog::spdlog_ex(std::string(what) + path_ + " (records go to standard output only until it can be written)",
                          error);
}

bool RotatingFileSink::ShouldRotate(size_t record_bytes) const {
  if (max_bytes_ <= 0 || size_ == 0) return false;
  if (size_ + static_cast<int64_t>(record_bytes) < max_bytes_) return false;
  // A log sent to a device or a pipe (say /dev/null) grows without end;
  // renaming such a node would break whoever else uses it.
  struct stat info {};
  return ::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void RotatingFileSink::Rotate() {
  // Close before renaming: a system that refuses to rename an open file
  // would otherwise keep the old one live.
  fd_.reset();
  std::error_code ignored;  // a missing copy is normal; a failed move only costs a copy
  for (int n = backup_count_ - 1; n >= 1; --n) {
    if (std::filesystem::exists(CopyName(n), ignored)) {
      std::filesystem::rename(CopyName(n), CopyName(n + 1), ignored);
    }
  }
  if (backup_count_ > 0) {
    std::filesystem::rename(path_, CopyName(1), ignored);
  }
  Reopen();
}

bool RotatingFileSink::Reopen() {
  fd_ = common::UniqueFd(OpenForAppend(path_));
  struct stat info {};
  if (!fd_.valid() || ::fstat(fd_.get(), &info) != 0) {
    fd_.reset();
    return false;
  }
  // When the move to .1 failed we go on appending to the old file, so take
  // its real size rather than assuming an empty one.
  size_ = info.st_size;
  return true;
}

std::string RotatingFileSink::CopyName(int n) const { return path_ + "." + std::to_string(n); }

// --- LogFanout -------------------------------------------------------------

void LogFanout::Add(std::shared_ptr<spdlog::sinks::sink> output) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(std::move(output));
}

void LogFanout::Remove(const std::shared_ptr<spdlog::sinks::sink>& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(outputs_, output);
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> LogFanout::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

void LogFanout::log(const spdlog::details::log_msg& msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outputs_.empty()) {
    WriteFallback(msg);
    return;
  }
  for (const auto& output : outputs_) {
    if (!output->should_log(msg.level)) continue;
    // One failing output (a full disk) must not keep the record from the
    // others, so each is tried on its own.
    try {
      output->log(msg);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Logging error: %s\n", e.what());
    }
  }
}

void LogFanout::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& output : outputs_) {
    try {
      output->flush();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Logging error: %s\n", e.what());
    }
  }
}

void LogFanout::WriteFallback(const spdlog::details::log_msg& msg) {
  if (msg.level < spdlog::level::warn) return;
  spdlog::memory_buf_t text;
  ConsoleFormatter().format(msg, text);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace host
