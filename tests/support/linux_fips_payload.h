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
// given, or a copy of a real payload. Removed when the object goes.
class ScopedLinuxFipsPayload {
 public:
  // A real payload: the folder that tools/fips-payload.sh laid out.
  struct Folder {
    std::string path;
  };

  explicit ScopedLinuxFipsPayload(const std::string& tool_script = "") {
    namespace fs = std::filesystem;
    if (!MountOverlay()) return;
    fs::create_directories("/usr/bin/KOVRA_bin/ossl-modules");
    WriteFile("/usr/bin/KOVRA_bin/ossl-modules/fips.so", "module");
    WriteFile("/usr/bin/KOVRA_bin/openssl.cnf", "");
    if (!tool_script.empty()) {
      WriteFile("/usr/bin/KOVRA_bin/openssl", tool_script);
      fs::permissions("/usr/bin/KOVRA_bin/openssl", fs::perms::owner_all);
    }
  }
  // A copy of `folder`'s payload, so that a test may change its own copy
  // (the upper layer) and nothing else; mounted() is false when the copy
  // failed too.
  explicit ScopedLinuxFipsPayload(const Folder& folder) {
    namespace fs = std::filesystem;
    if (!MountOverlay()) return;
    std::error_code error;
    fs::copy(folder.path, kPayloadFolder, fs::copy_options::recursive, error);
    copied_ = !error;
  }
  ~ScopedLinuxFipsPayload() {
    if (mounted_) ::umount2("/usr/bin", MNT_DETACH);
  }
  ScopedLinuxFipsPayload(const ScopedLinuxFipsPayload&) = delete;
  ScopedLinuxFipsPayload& operator=(const ScopedLinuxFipsPayload&) = delete;

  bool mounted() const { return mounted_ && copied_; }

 private:
  static constexpr char kPayloadFolder[] = "/usr/bin/KOVRA_bin";

  bool MountOverlay() {
    namespace fs = std::filesystem;
    fs::create_directories(layer_.path() / "upper");
    fs::create_directories(layer_.path() / "work");
    const std::string options = "lowerdir=/usr/bin,upperdir=" + (layer_.path() / "upper").string() +
                                ",workdir=" + (layer_.path() / "work").string();
    mounted_ = ::mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0;
    return mounted_;
  }

  TempDir layer_;
  bool mounted_ = false;
  bool copied_ = true;
};

}  // namespace test_support
