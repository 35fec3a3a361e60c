/*
 * Makes the certificates and keys of the program's TLS links and installs them in the settings
 * folder as one set. GenerateCredentials drives it: it resolves the folder, refuses to replace an
 * existing set unless forced, builds three CA-and-leaf pairs in memory, then writes them to a
 * staging folder that is put in place at the end. MakeCredential, CertificatePem and KeyPem do the
 * OpenSSL work and throw through Fail; GenerateCredentials turns those exceptions into its
 * returned text, where an empty string means success.
 */
#include "service/credentials.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "service/setting_files.h"

namespace service {
namespace {

// These deleters let unique_ptr release OpenSSL objects when Fail throws in the middle of a
// function.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// Reports the oldest queued OpenSSL error, then empties the queue, so that a later failure cannot
// pick up a stale reason. With nothing queued the reason stays "unknown error".
[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
  ERR_clear_error();
  throw std::runtime_error(what + ": " + reason);
}

// OpenSSL parses `value` in its configuration syntax, such as "critical,CA:TRUE". X509_add_ext
// appends a copy (-1 means at the end), so the local extension is still ours to free.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) Fail(std::string("cannot add ") + value);
}

void SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, BignumDeleter> serial(BN_new());
  // 159 bits: positive and within the 20 octets a serial may have.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    Fail("cannot make a serial number");
  }
}

// The data pointer belongs to the BIO, so the text is copied out before the caller frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// The group for the client-side keys: the named one, or "kovra" when it
// exists. nullopt with `error` set for a named group that does not exist.
std::optional<std::string> ReaderGroup(const std::optional<std::string>& group, std::string& error) {
  const std::string name = group.value_or("kovra");
  if (LocalGroupExists(name)) return name;
  // Only a group asked for by name is an error when missing. Without the default group the result
  // is nullopt with `error` empty, and the caller goes on without a reader group.
  if (group) error = "no group named " + name;
  return std::nullopt;
}

// --- Putting the set in place ---------------------------------------------
//
// The set is written into a staging folder beside the settings folder and
// put in place with one rename, so that an interrupted run leaves either
// the old set or the new one, never a mix that every later install would
// take for "credentials exist".

constexpr char kStagingMark[] = ".new.";

// The settings folder as a parent and a name, without a trailing slash.
std::pair<std::filesystem::path, std::string> ParentAndName(const std::string& dir) {
  std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  // "/etc/kovra/" has an empty filename, and its parent_path is "/etc/kovra"; that then splits
  // into "/etc" and "kovra". A bare "kovra" gets the parent ".".
  if (!path.has_filename()) path = path.parent_path();
  std::filesystem::path parent = path.parent_path();
  return {parent.empty() ? std::filesystem::path(".") : parent, path.filename().string()};
}

// Staging folders that an interrupted run left beside the settings folder:
// they hold private keys, and nobody else uses them.
void RemoveStaleStaging(const std::filesystem::path& parent, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string prefix = "." + name + kStagingMark;
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    // For the name "kovra" this matches ".kovra.new." plus exactly six characters. is_directory
    // follows links, so the is_symlink test is what keeps a link to a folder from being taken for
    // a staging folder.
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) && it->is_directory(error) &&
        !it->is_symlink(error)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The first 256 bytes of LOCALHOST_ADDR without trailing white space: "localhost\n" gives
// "localhost". A missing, unreadable or blank file gives "localhost" too.
std::string LocalhostName(const std::string& dir) {
  std::string name;
  if (FILE* file = std::fopen((dir + "/LOCALHOST_ADDR").c_str(), "r")) {
    char buffer[256];
    size_t n = std::fread(buffer, 1, sizeof(buffer), file);
    std::fclose(file);
    name.assign(buffer, n);
  }
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name.empty() ? "localhost" : name;
}

}  // namespace

PkeyPtr NewRsaKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) Fail("cannot make an RSA key");
  return key;
}

// A null `issuer` makes a self-signed certificate: its own subject becomes the issuer name and its
// own new key signs it.
Credential MakeCredential(const CertificateSpec& wanted, const Credential* issuer) {
  Credential made{NewRsaKey(), X509Ptr(X509_new())};
  X509* cert = made.cert.get();
  if (!cert || X509_set_version(cert, wanted.version == 1 ? X509_VERSION_1 : X509_VERSION_3) != 1) {
    Fail("cannot make a certificate");
  }
  SetRandomSerial(cert);
  constexpr long kDay = 24 * 60 * 60;
  // Both times are offsets from now, and the end counts from the start: a start in 1 day with 30
  // valid days ends 31 days from now.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), wanted.starts_in_days * kDay) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), (wanted.starts_in_days + wanted.valid_days) * kDay)) {
    Fail("cannot set the validity");
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1, 0) != 1) {
    Fail("cannot set the subject");
  }
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) != 1 ||
      X509_set_pubkey(cert, made.key.get()) != 1) {
    Fail("cannot set the issuer or key");
  }
  // X.509 version 1 has no extensions, so for such a certificate the CA, critical and loopback
  // wishes have no effect.
  if (wanted.version != 1) {
    std::string constraints = std::string(wanted.basic_constraints_critical ? "critical," : "") +
                              (wanted.is_ca ? "CA:TRUE" : "CA:FALSE");
    AddExtension(cert, issuer_cert, NID_basic_constraints, constraints.c_str());
    if (wanted.loopback_ip_san) AddExtension(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature's size, hence the test for <= 0.
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) Fail("cannot sign the certificate");
  return made;
}

std::string CertificatePem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("cannot write a certificate");
  return BioText(bio.get());
}

// kPkcs1 gives the traditional "RSA PRIVATE KEY" block, any other form the PKCS#8 "PRIVATE KEY"
// block. No cipher is passed, so the text is unencrypted and its protection rests on the file's
// access mode.
std::string KeyPem(EVP_PKEY* key, KeyForm form) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  int written = form == KeyForm::kPkcs1
                    ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                    : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (!bio || written != 1) Fail("cannot write a private key");
  return BioText(bio.get());
}

std::string GenerateCredentials(const GenerateOptions& options) {
  namespace fs = std::filesystem;
  // A settings folder that is a link is written where it points.
  std::error_code error;
  std::string target = options.dir;
  if (fs::is_symlink(fs::symlink_status(options.dir, error))) {
    // canonical needs an existing target, so a dangling link ends here with an error.
    target = fs::canonical(options.dir, error).string();
    if (error) return "cannot follow " + options.dir + ": " + error.message();
  }
  const auto [parent, name] = ParentAndName(target);
  // "/", "." and an empty path end up here: they leave no folder name from which to form a staging
  // name beside it.
  if (name.empty() || name == "." || name == "..") return "not a settings folder: " + options.dir;
  const std::string dir = (parent / name).string();
  fs::create_directories(parent, error);
  if (error) return "cannot create " + parent.string() + ": " + error.message();

  // Keep in step with `files` below: a name missing here would not be noticed as existing.
  const std::vector<std::string> names = {"SERVER_CERT_ONLY",      "KEY_CONTENT",       "CA_INTER",
                                          "BACK_SERVER_CERT_ONLY", "BACK_KEY_CONTENT",  "BACK_CA_INTER",
                                          "CL_AUTH_CERT_ONLY",     "CL_AUTH_KEY_CONTENT", "CL_AUTH_CA_INTER"};
  if (!options.force) {
    std::string existing;
    for (const std::string& each : names) {
      // symlink_status does not follow links, so even a dangling link under one of these names
      // counts as existing.
      if (fs::exists(fs::symlink_status(dir + "/" + each, error))) existing += " " + each;
    }
    if (!existing.empty()) return "credentials exist already in " + dir + ":" + existing + " (--force replaces them)";
  }

  std::string problem;
  const std::optional<std::string> readers = ReaderGroup(options.group, problem);
  if (!problem.empty()) return problem;
  constexpr FileAccess kEveryone = FileAccess::kEveryone;

  std::vector<SettingFile> files;
  try {
    const int64_t days = options.days;
    // Each leaf has a CA of its own, so trusting one CA accepts neither of the other two leaves.
    // The CA keys are never written and are gone after this block; a new leaf therefore means a
    // new set.
    Credential listener_ca = MakeCredential({"Kovra listener CA", 3, true, false, false, 0, days}, nullptr);
    Credential listener = MakeCredential({LocalhostName(dir), 1, false, false, false, 0, days}, &listener_ca);
    Credential service_ca = MakeCredential({"Kovra service CA", 3, true, true, false, 0, days}, nullptr);
    Credential service = MakeCredential({"127.0.0.1", 3, false, true, true, 0, days}, &service_ca);
    Credential client_ca = MakeCredential({"Kovra client CA", 3, true, false, false, 0, days}, nullptr);
    Credential client = MakeCredential({"127.0.0.1", 1, false, false, false, 0, days}, &client_ca);
    // The service's key is for the owner alone, while the listener and client keys are also opened
    // to the reader group.
    files = {
        {"SERVER_CERT_ONLY", CertificatePem(listener.cert.get()), kEveryone},
        {"KEY_CONTENT", KeyPem(listener.key.get(), KeyForm::kPkcs1), FileAccess::kOwnerAndReaders},
        {"CA_INTER", CertificatePem(listener_ca.cert.get()), kEveryone},
        {"BACK_SERVER_CERT_ONLY", CertificatePem(service.cert.get()), kEveryone},
        {"BACK_KEY_CONTENT", KeyPem(service.key.get(), KeyForm::kPkcs8), FileAccess::kOwnerOnly},
        {"BACK_CA_INTER", CertificatePem(service_ca.cert.get()), kEveryone},
        {"CL_AUTH_CERT_ONLY", CertificatePem(client.cert.get()), kEveryone},
        {"CL_AUTH_KEY_CONTENT", KeyPem(client.key.get(), KeyForm::kPkcs1), FileAccess::kOwnerAndReaders},
        {"CL_AUTH_CA_INTER", CertificatePem(client_ca.cert.get()), kEveryone},
    };
  } catch (const std::exception& failure) {
    return failure.what();
  }
  // Written only when absent, with the same name that LocalhostName fell back to for the listener
  // certificate. An existing file does not count as existing credentials.
  if (!fs::exists(dir + "/LOCALHOST_ADDR", error)) files.push_back({"LOCALHOST_ADDR", "localhost\n", kEveryone});

  // Runs before the new staging folder is made, since it removes whatever matches the staging
  // pattern.
  RemoveStaleStaging(parent, name);
  std::string staging;
  try {
    staging = MakeStagingFolder(parent, name);
  } catch (const std::system_error& failure) {
    return failure.what();
  }
  try {
    for (const SettingFile& file : files) WriteSettingFile(staging, file, readers);
    std::vector<std::string> replaced;
    for (const SettingFile& file : files) replaced.push_back(file.name);
    PutInPlace(staging, dir, replaced);
  } catch (const std::exception& failure) {
    // The staging folder may already hold private keys, so it is removed on failure; the first
    // error is the one reported.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return failure.what();
  }
  // The rename itself reaches the disk.
  SyncFolder(parent);
  return {};
}

}  // namespace service
