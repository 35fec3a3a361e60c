#pragma once

// Host network tuning.

#include <string>

namespace host {

// "..\" when the service runs from a subfolder of its installation (a file
// "..\KOVRA_RP.exe" lies beside the working folder's parent entry), else
// empty. Windows paths: meaningful on Windows only.
std::string get_exe_root_path();

}  // namespace host
