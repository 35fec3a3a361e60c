#pragma once

// The FIPS payload (the provider module, its OpenSSL configuration and the
// OpenSSL tool) installed beside the program, the environment that points
// an OpenVPN child at it, and the probe that confirms the provider active
// under exactly that environment. The service's own environment is never
// changed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tasks/command_exec.h"

namespace sessions {

inline constexpr char DEFAULT_APP_EXE[] = "/Applications/Brenvik VPN Client.app/Contents/MacOS/Brenvik VPN Client";
inline constexpr char DEFAULT_APP_RES_PATH[] = "/Applications/Brenvik VPN Client.app/Contents/Resources/";
inline constexpr char LINUX_BIN_DIR[] = "/usr/bin/KOVRA_bin";

// Variables for the OpenVPN child, in this order: OPENSSL_CONF,
// OPENSSL_MODULES, OPENSSL_CONF_INCLUDE and, on Linux, LD_LIBRARY_PATH.
using FipsEnvironment = std::vector<std::pair<std::string, std::string>>;

// True when the provider listing of `openssl list -providers` shows the
// "fips" provider with status active.
bool ProviderListingShowsFipsActive(std::string_view listing);

// Holds only the probe's time limit: every call computes the paths anew and
// every probe starts the tool again. The platform family comes from
// common::CurrentPlatform().
class FIPSImpl {
 public:
  // The probe runs on the request thread (and at start-up), so a tool that
  // hangs is ended after `probe_limit`.
  explicit FIPSImpl(std::chrono::milliseconds probe_limit = tasks::kSyncCommandLimit) : probe_limit_(probe_limit) {}

  bool is_fips() const;
  // macOS in a FIPS build.
  bool is_mac_fips() const;

  // The environment for the OpenVPN child; nullopt outside a FIPS build
  // or when the module or the configuration file is missing (logged).
  // A non-empty `res_path` replaces the resource folder.
  std::optional<FipsEnvironment> fips_env_vars(const std::string& res_path = "") const;

  // True only when the probe just confirmed the provider active. Any doubt
  // (a missing file, a tool that cannot run or does not end within the
  // limit, any other listing) is false.
  // `_request_no` is not used; `_log` asks for the "FIPS provider" line.
  bool check_fips_env_ready(std::string_view _request_no = "connect_openvpn", bool _log = true,
                            const std::string& res_path = "") const;
  // check_fips_env_ready and nothing else: no file is installed.
  bool install_fips_lib(std::string_view _request_no = "connect_openvpn", bool _log = true) const;

  // The resource folder, always ending with a separator.
  std::string _res_path() const;
  std::string _module_name() const;
  std::string _module_dir(const std::string& res_path = "") const;
  std::string _openssl_cli(const std::string& res_path = "") const;
  std::string _openssl_cnf(const std::string& res_path = "") const;

 private:
  std::chrono::milliseconds probe_limit_;
};

}  // namespace sessions
