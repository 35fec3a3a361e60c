#pragma once

#include <string>

namespace test_support {

// A settings folder with the three credential sets, made once per build
// (shared by every test process, serialised with a lock file) and kept in
// the build tree. Beside the settings, the folder "extra" holds peers the
// service must refuse: a client certificate of the right CA that has
// expired ("expired.crt"/"expired.key") and a self-signed one
// ("self.crt"/"self.key"), and PEM files for curl and s_client:
// "client.pem" (key + certificate chain of the client set).
const std::string& TestCredentialsDir();

// TestCredentialsDir() + "/" + name.
std::string Credential(const std::string& name);

}  // namespace test_support
