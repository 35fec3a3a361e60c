#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace test_support {

// The Linux FIPS payload has a fixed place, /usr/bin/KOVRA_bin. An overlay
// on /usr/bin (upper layer in a temporary folder; only in namespaced tests,
// whose mount namespace is their own) puts a stand-in module and
// configuration file there, and `tool_script` as the OpenSSL tool when
// given. Removed when the object goes.
class ScopedLinuxFipsPayload {
 public:
  explicit ScopedLinuxFipsPayload(const std::string& tool_script = "") {
    namespace fs = std::filesystem;
    fs::create_directories(layer_.path() / "upper");
    fs::create_directories(layer_.path() / "work");
    const std::string options = "lowerdir=/usr/bin,upperdir=" + (layer_.path() / "upper").string() +
                                ",workdir=" + (layer_.path() / "work").string();
    mounted_ = ::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0;
    if (!mounted_) return;
    fs::create_directories("/usr/bin/KOVRA_bin/ossl-modules");
    WriteFile("/usr/bin/KOVRA_bin/ossl-modules/fips.so", "module");
    WriteFile("/usr/bin/KOVRA_bin/openssl.cnf", "");
    if (!tool_script.empty()) {
      WriteFile("/usr/bin/KOVRA_bin/openssl", tool_script);
      fs::permissions("/usr/bin/KOVRA_bin/openssl", fs::perms::owner_all);
    }
  }
  ~ScopedLinuxFipsPayload() {
    if (mounted_) ::umount2("/usr/bin", MNT_DETACH);
  }
  ScopedLinuxFipsPayload(const ScopedLinuxFipsPayload&) = delete;
  ScopedLinuxFipsPayload& operator=(const ScopedLinuxFipsPayload&) = delete;

  bool mounted() const { return mounted_; }

 private:
  TempDir layer_;
  bool mounted_ = false;
};

}  // namespace test_support
