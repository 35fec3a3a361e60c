#pragma once

#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/windows_calls.h"

namespace test_support {

// Answers the Windows-only calls from its fields and records what it was
// asked, so that the Windows branches run on this host. Install it with
// common::ScopedWindowsCallsForTesting.
class FakeWindowsCalls final : public common::WindowsCalls {
 public:
  std::optional<uint32_t> FileAttributes(const std::string& path) override {
    auto found = attributes.find(path);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  }
  std::error_code CreateDirectoryLink(const std::string& target, const std::string& link) override {
    created.emplace_back(target, link);
    return create_result;
  }
  std::error_code RemoveDirectoryLink(const std::string& link) override {
    removed.push_back(link);
    return remove_result;
  }
  std::error_code SendCtrlBreak(int pid) override {
    ctrl_breaks.push_back(pid);
    return ctrl_break_result;
  }
  void SetCtrlBreakHandler(std::function<void()> handler) override { ctrl_break_handler = std::move(handler); }
  std::string ProgramFolder() override { return program_folder; }
  std::string VersionText() override { return version_text; }

  std::map<std::string, uint32_t> attributes;
  std::error_code create_result;
  std::error_code remove_result;
  std::error_code ctrl_break_result;
  std::string program_folder;
  std::string version_text = "10.0.19045";

  std::vector<std::pair<std::string, std::string>> created;  // (target, link)
  std::vector<std::string> removed;
  std::vector<int> ctrl_breaks;
  std::function<void()> ctrl_break_handler;
};

}  // namespace test_support
