#pragma once

namespace host {

// Severity of a log record, in increasing order.
enum class LogLevel { kDebug, kInfo, kWarning, kError };

// The threshold of the logger and of its console copy: debug records are
// dropped everywhere.
inline constexpr LogLevel LOG_LEVEL = LogLevel::kInfo;

}  // namespace host
