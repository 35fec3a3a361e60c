#pragma once

namespace host {

// The post-install program: logs to "post_install.log" in the service's log
// folder and, on Windows, repairs the service's image path. Returns the
// exit status (0).
int RunPostInstall();

}  // namespace host
