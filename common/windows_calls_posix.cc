/*
 * Answers the Windows calls on other systems without doing anything: each method fails in the form
 * its return type allows, as an error code, nullopt or an empty value. One shared instance serves
 * the process.
 */
#include "common/windows_calls.h"

namespace common {
namespace {

// No Windows on this system: every call reports that it is not supported.
// Only tests that set the Windows platform family reach these branches, and
// they install a fake first.
class UnsupportedWindowsCalls final : public WindowsCalls {
 public:
  // The same answer as for a missing path, so LinkFreeFolderProblem() stops at the drive's root:
  // for "C:\work" it reports 'C:\' as missing or unreadable.
  std::optional<uint32_t> FileAttributes(const std::string&) override { return std::nullopt; }
  std::error_code CreateDirectoryLink(const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::not_supported);
  }
  std::error_code RemoveDirectoryLink(const std::string&) override {
    return std::make_error_code(std::errc::not_supported);
  }
  std::error_code SendCtrlBreak(int) override { return std::make_error_code(std::errc::not_supported); }
  // The handler is dropped and never runs; the void return cannot tell the caller.
  void SetCtrlBreakHandler(std::function<void()>) override {}
  std::string ProgramFolder() override { return {}; }
  std::string VersionText() override { return {}; }
  std::optional<std::string> RegistryReadString(const std::string&, const std::string&,
                                                std::error_code& error) override {
    error = std::make_error_code(std::errc::not_supported);
    return std::nullopt;
  }
  std::error_code RegistryWriteExpandString(const std::string&, const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::not_supported);
  }
  std::error_code RegistryWriteDword(const std::string&, const std::string&, uint32_t) override {
    return std::make_error_code(std::errc::not_supported);
  }
  std::vector<ProcessEntry> ListProcesses(std::error_code& error) override {
    // An empty list alone could pass for a successful result; the error tells them apart.
    error = std::make_error_code(std::errc::not_supported);
    return {};
  }
  std::optional<std::string> ProcessImagePath(int, std::error_code& error) override {
    error = std::make_error_code(std::errc::not_supported);
    return std::nullopt;
  }
};

}  // namespace

WindowsCalls& SystemWindowsCalls() {
  // Built on first use, so it is ready even for a call made during static initialization.
  static UnsupportedWindowsCalls calls;
  return calls;
}

}  // namespace common
