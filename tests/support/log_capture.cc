#include "tests/support/log_capture.h"

#include <chrono>
#include <condition_variable>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "log/log.h"
#include "log/log_sinks.h"

namespace test_support {

namespace {

host::LogLevel FromSpdlogLevel(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return host::LogLevel::kDebug;
    case spdlog::level::info: return host::LogLevel::kInfo;
    case spdlog::level::warn: return host::LogLevel::kWarning;
    default: return host::LogLevel::kError;
  }
}

bool Matches(const CapturedRecord& record, host::LogLevel level, std::string_view text) {
  return record.level == level && record.message.find(text) != std::string::npos;
}

}  // namespace

// The capturing output itself. base_sink's mutex guards `records_`; the
// condition variable wakes WaitFor() on each new record.
struct LogCapture::Impl final : spdlog::sinks::base_sink<std::mutex> {
  // The logger's threshold before this capture; set and read by the
  // capture's own thread only.
  spdlog::level::level_enum previous_level = spdlog::level::warn;

  std::vector<CapturedRecord> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  bool WaitFor(host::LogLevel level, std::string_view text, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& record : records_) {
        if (Matches(record, level, text)) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    CapturedRecord record;
    record.level = FromSpdlogLevel(msg.level);
    record.message.assign(msg.payload.data(), msg.payload.size());
    // Emit() keeps the details in a thread-local while the record passes
    // through the outputs on this thread.
    record.details = std::string(host::CurrentRecordDetails());
    record.module = host::ModuleName(msg.source.filename != nullptr ? msg.source.filename : "");
    record.function = msg.source.funcname != nullptr ? msg.source.funcname : "";
    records_.push_back(std::move(record));
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;  // GUARDED_BY(mutex_)
  std::condition_variable arrived_;
};

// Each capture restores the threshold it found, so nested captures unwind
// in order.
LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  impl_->previous_level = host::logger()->level();
  host::logger()->set_level(spdlog::level::debug);
  host::LoggerOutputs().Add(impl_);
}

LogCapture::~LogCapture() {
  host::LoggerOutputs().Remove(impl_);
  host::logger()->set_level(impl_->previous_level);
}

std::vector<CapturedRecord> LogCapture::records() const { return impl_->Snapshot(); }

std::vector<std::string> LogCapture::Messages(host::LogLevel level) const {
  std::vector<std::string> messages;
  for (const auto& record : impl_->Snapshot()) {
    if (record.level == level) messages.push_back(record.message);
  }
  return messages;
}

bool LogCapture::Contains(host::LogLevel level, std::string_view text) const {
  for (const auto& record : impl_->Snapshot()) {
    if (Matches(record, level, text)) return true;
  }
  return false;
}

bool LogCapture::WaitFor(host::LogLevel level, std::string_view text, double seconds) const {
  return impl_->WaitFor(level, text, seconds);
}

}  // namespace test_support
