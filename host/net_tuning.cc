/*
 * Returns "..\" when KOVRA_RP.exe lies in the working folder's parent, and an empty prefix
 * otherwise or on error.
 */
#include "host/net_tuning.h"

#include <filesystem>
#include <system_error>

namespace host {

std::string get_exe_root_path() {
  std::error_code error;
  const std::string here = std::filesystem::current_path(error).string();
  if (error) return "";
  return std::filesystem::exists(here + "\\..\\KOVRA_RP.exe", error) ? "..\\" : "";
}

}  // namespace host
