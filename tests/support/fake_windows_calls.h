/*
 * Code under test reaches these overrides through the base class, while a test works on the public
 * fields directly: it fills in the answers beforehand and reads the recorded calls afterwards.
 * Records pile up in call order and nothing here clears them, so a fresh object gives a clean
 * start. Result codes left at their default mean success. The fields have no lock, so calls from
 * several threads need outside ordering.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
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
  // The lookup is by exact string, so a test must spell the path just as the caller does,
  // separators and case included.
  std::optional<uint32_t> FileAttributes(const std::string& path) override {
    auto found = attributes.find(path);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  }
  std::error_code CreateDirectoryLink(const std::string& target, const std::string& link) override {
    // Recorded before the result is returned, so failed attempts show up too. `attributes` stays
    // as it was; a test that expects the link to exist afterwards must add it.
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
  // Only stored, not run: a test plays the Ctrl+Break by calling `ctrl_break_handler`, which is
  // empty until this call.
  void SetCtrlBreakHandler(std::function<void()> handler) override { ctrl_break_handler = std::move(handler); }
  std::string ProgramFolder() override { return program_folder; }
  std::string VersionText() override { return version_text; }
  std::optional<std::string> RegistryReadString(const std::string& key, const std::string& name,
                                                std::error_code& error) override {
    // `error` is set only on a miss; on a hit it keeps what the caller passed in.
    auto found = registry.find({key, name});
    if (found == registry.end()) {
      error = registry_read_error;
      return std::nullopt;
    }
    return found->second;
  }
  std::error_code RegistryWriteExpandString(const std::string& key, const std::string& name,
                                            const std::string& value) override {
    registry_writes.push_back({key, name, "REG_EXPAND_SZ", value});
    // A successful write is seen by later reads of the same key and name; a failed one is recorded
    // but leaves the old value.
    if (!registry_write_error) registry[{key, name}] = value;
    return registry_write_error;
  }
  std::error_code RegistryWriteDword(const std::string& key, const std::string& name, uint32_t value) override {
    auto failing = failing_keys.find(key);
    // Returns before recording, unlike the string write above.
    if (failing != failing_keys.end()) return failing->second;
    // Kept as decimal text, so 1 becomes "1", and not put in `registry`.
    registry_writes.push_back({key, name, "REG_DWORD", std::to_string(value)});
    return {};
  }
  std::vector<ProcessEntry> ListProcesses(std::error_code& error) override {
    // Overwrites any earlier error, and the list is returned even when `list_error` is set.
    error = list_error;
    return processes;
  }
  std::optional<std::string> ProcessImagePath(int pid, std::error_code& error) override {
    auto found = image_paths.find(pid);
    if (found == image_paths.end()) {
      error = std::error_code(5, std::system_category());  // access denied
      return std::nullopt;
    }
    return found->second;
  }

  std::map<std::string, uint32_t> attributes;
  std::error_code create_result;
  std::error_code remove_result;
  std::error_code ctrl_break_result;
  std::string program_folder;
  std::string version_text = "10.0.19045";
  // (key, name) -> string value; what RegistryReadString answers.
  std::map<std::pair<std::string, std::string>, std::string> registry;
  std::error_code registry_read_error = std::error_code(2, std::system_category());  // not found
  std::error_code registry_write_error;
  std::map<std::string, std::error_code> failing_keys;  // RegistryWriteDword fails for these keys
  struct RegistryWrite {
    std::string key, name, type, value;
    // Compares all four strings, so whole `registry_writes` lists can be checked with ==.
    bool operator==(const RegistryWrite&) const = default;
  };
  std::vector<RegistryWrite> registry_writes;
  std::vector<ProcessEntry> processes;
  std::error_code list_error;
  std::map<int, std::string> image_paths;  // missing: access denied

  std::vector<std::pair<std::string, std::string>> created;  // (target, link)
  std::vector<std::string> removed;
  std::vector<int> ctrl_breaks;
  std::function<void()> ctrl_break_handler;
};

}  // namespace test_support
