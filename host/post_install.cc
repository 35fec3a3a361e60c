/*
 * Opens the log first, so that the image path repair on Windows can report to it, and returns 0
 * whether or not that repair succeeded.
 */
#include "host/post_install.h"

#include <cstdio>
#include <exception>

#include "common/platform.h"
#include "log/log.h"
#include "host/proc.h"

namespace host {

int RunPostInstall() {
  try {
    audit_local_backend_log_folder();
    init_logging(get_post_install_log_name());
  } catch (const std::exception& error) {
    // The repair matters more than its log.
    std::fprintf(stderr, "kovra-post-install: cannot open the log: %s\n", error.what());
  }
  LogInfo("Post-install started");
  if (common::CurrentPlatform() == common::PlatformFamily::kWindows) patch_unquoted_service_path();
  return 0;
}

}  // namespace host
