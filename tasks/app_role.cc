/*
 * Turns the process's role into the folder that prefixes its credential file names; the
 * constructor and set_role both derive the folder from role_, so the two stay in step.
 */
#include "tasks/app_role.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/platform.h"
#include "log/log.h"

namespace tasks {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  // Building a std::string from a null pointer is undefined, hence the test.
  return value != nullptr ? value : "";
}

}  // namespace

std::string get_tmp_folder(std::string_view role) {
  switch (common::CurrentPlatform()) {
    case common::PlatformFamily::kWindows:
      return EnvOrEmpty("TEMP") + "\\";
    case common::PlatformFamily::kMacOS:
      return role == "ui" ? EnvOrEmpty("HOME") + "/Library/Brenvik/" : "/tmp/";
    default:
      return "/tmp/";
  }
}

// role_ is declared before tmp_folder_, so it already holds "server" here.
AppRole::AppRole() : tmp_folder_(get_tmp_folder(role_)) {}

void AppRole::set_role(std::string role) {
  host::LogInfo("Set the new role = %s", role);
  role_ = std::move(role);
  tmp_folder_ = get_tmp_folder(role_);
  if (common::CurrentPlatform() == common::PlatformFamily::kMacOS && role_ == "ui") {
    std::error_code error;
    // An existing folder sets no error; on failure the new role and path stay in force and only
    // the log tells.
    std::filesystem::create_directory(EnvOrEmpty("HOME") + "/Library/Brenvik", error);
    if (error) host::LogError("Cannot create the role folder: %s", error.message());
  }
}

}  // namespace tasks
