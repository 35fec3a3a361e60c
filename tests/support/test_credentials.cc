/*
 * Builds a folder of certificates and keys under three separate test CAs and hands out its path.
 * The first call in a process takes an exclusive file lock, generates the set if it is not there
 * yet and remembers the path; later calls return that path without touching the lock. Generation
 * works in a sibling folder that is renamed into place as the last step, so a set is not seen half
 * written under its final name.
 */
#include "tests/support/test_credentials.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/unique_fd.h"
#include "service/credentials.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

using service::CertificatePem;
using service::Credential;
using service::KeyForm;
using service::KeyPem;
using service::MakeCredential;

void Write(const std::string& dir, const std::string& name, const std::string& text) {
  WriteFile(dir + "/" + name, text);
}

void Generate(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string building = dir + ".new";
  // A run that was killed halfway may have left this folder behind; starting empty keeps its files
  // out of the new set.
  fs::remove_all(building);
  fs::create_directories(building + "/extra");
  // `Credential` means the service's type here: the using-declaration in the unnamed namespace
  // hides the function of that name from the header.
  Credential listener_ca = MakeCredential({"Test listener CA", 3, true, false, false, 0, 3650}, nullptr);
  Credential listener = MakeCredential({"localhost", 1, false, false, false, 0, 3650}, &listener_ca);
  Credential service_ca = MakeCredential({"Test service CA", 3, true, true, false, 0, 3650}, nullptr);
  Credential service = MakeCredential({"127.0.0.1", 3, false, true, true, 0, 3650}, &service_ca);
  Credential client_ca = MakeCredential({"Test client CA", 3, true, false, false, 0, 3650}, nullptr);
  Credential client = MakeCredential({"127.0.0.1", 1, false, false, false, 0, 3650}, &client_ca);
  // Same name and issuer as `client`, with only the last two arguments different, so a refusal
  // points to the validity period and not to the CA.
  Credential expired = MakeCredential({"127.0.0.1", 1, false, false, false, -30, 1}, &client_ca);
  Credential self = MakeCredential({"127.0.0.1", 1, false, false, false, 0, 3650}, nullptr);

  Write(building, "SERVER_CERT_ONLY", CertificatePem(listener.cert.get()));
  Write(building, "KEY_CONTENT", KeyPem(listener.key.get(), KeyForm::kPkcs1));
  Write(building, "CA_INTER", CertificatePem(listener_ca.cert.get()));
  Write(building, "BACK_SERVER_CERT_ONLY", CertificatePem(service.cert.get()));
  Write(building, "BACK_KEY_CONTENT", KeyPem(service.key.get(), KeyForm::kPkcs8));
  Write(building, "BACK_CA_INTER", CertificatePem(service_ca.cert.get()));
  Write(building, "CL_AUTH_CERT_ONLY", CertificatePem(client.cert.get()));
  Write(building, "CL_AUTH_KEY_CONTENT", KeyPem(client.key.get(), KeyForm::kPkcs1));
  Write(building, "CL_AUTH_CA_INTER", CertificatePem(client_ca.cert.get()));
  Write(building, "LOCALHOST_ADDR", "localhost\n");
  Write(building, "extra/expired.crt", CertificatePem(expired.cert.get()));
  Write(building, "extra/expired.key", KeyPem(expired.key.get(), KeyForm::kPkcs1));
  Write(building, "extra/self.crt", CertificatePem(self.cert.get()));
  Write(building, "extra/self.key", KeyPem(self.key.get(), KeyForm::kPkcs1));
  Write(building, "extra/client.pem", KeyPem(client.key.get(), KeyForm::kPkcs1) + CertificatePem(client.cert.get()) +
                                          CertificatePem(client_ca.cert.get()));
  fs::rename(building, dir);  // whole or not at all, for the other test processes
}

}  // namespace

const std::string& TestCredentialsDir() {
  // If the lambda throws, the static stays uninitialised and the next call tries again.
  static const std::string dir = [] {
    const std::string folder = std::string(KOVRA_BINARY_DIR) + "/test-credentials";
    common::UniqueFd lock(::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) throw std::runtime_error("cannot lock " + folder);
    // Looked up under the lock: a process that waited while another one generated the set finds
    // the file and skips its own generation.
    if (!std::filesystem::exists(folder + "/extra/client.pem")) Generate(folder);
    return folder;
  }();
  return dir;
}

std::string Credential(const std::string& name) { return TestCredentialsDir() + "/" + name; }

}  // namespace test_support
