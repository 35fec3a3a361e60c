#include "fuzz/support/fuzz_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "log/log.h"

namespace fuzz_support {

void QuietLogging() {
  std::shared_ptr<spdlog::logger> log = host::logger();
  const char* verbose = std::getenv("KOVRA_FUZZ_LOG");
  log->sinks().clear();
  if (verbose != nullptr && std::string_view(verbose) == "1") {
    log->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else {
    log->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  log->set_level(spdlog::level::debug);
}

namespace {

std::string MakePrivateTempDir() {
  std::error_code error;
  std::string base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/kovra-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::string& PrivateTempDir() {
  static const std::string* dir = [] {
    auto* made = new std::string(MakePrivateTempDir());
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(*dir, error);
    });
    return made;
  }();
  return *dir;
}

std::string Escaped(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
          // A hex digit right after \xNN would be read as part of it.
          if (i + 1 < bytes.size() && std::isxdigit(static_cast<unsigned char>(bytes[i + 1]))) out += "\"\"";
        }
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

void Finding(std::string_view what, std::string_view detail, std::string_view input) {
  std::fprintf(stderr, "\n==== FINDING: %.*s\n%.*s\ninput (%zu bytes): \"%s\"\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data(), input.size(), Escaped(input).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz_support
