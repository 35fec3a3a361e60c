#pragma once

#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/loglevel.h"

namespace test_support {

struct CapturedRecord {
  host::LogLevel level = host::LogLevel::kInfo;
  std::string message;  // the filled-in message, first line of the record
  std::string details;  // what LogWithDetails appended; empty otherwise
  std::string module;   // source unit, e.g. "command_exec"
  std::string function;
};

// Records what is logged to "vpnc", debug records included, while it
// lives. Thread-safe: waiter threads log too.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages (first lines) at `level`, in order.
  std::vector<std::string> Messages(host::LogLevel level) const;
  // True when some record at `level` holds `text` in its message.
  bool Contains(host::LogLevel level, std::string_view text) const;
  // Waits up to `seconds` for such a record (for lines from other threads).
  bool WaitFor(host::LogLevel level, std::string_view text, double seconds = 5) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace test_support
