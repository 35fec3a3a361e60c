#include "service/credentials.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "common/unique_fd.h"

namespace service {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
  ERR_clear_error();
  throw std::runtime_error(what + ": " + reason);
}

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

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// --- Writing the settings ---------------------------------------------------

struct SettingFile {
  std::string name;
  std::string text;
  mode_t mode;
  gid_t group;  // (gid_t)-1: keep ours
};

// Writes the file aside under a unique name, with its final owner group and
// mode set before the first byte, and renames it into place.
void WriteSettingFile(const std::string& dir, const SettingFile& file) {
  std::string temporary = dir + "/." + file.name + ".XXXXXX";
  common::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // 0600, exclusive
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir);
  auto fail = [&](const std::string& what) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), what + " " + dir + "/" + file.name);
  };
  if (file.group != static_cast<gid_t>(-1) && ::fchown(fd.get(), static_cast<uid_t>(-1), file.group) != 0) {
    fail("cannot give the group to");
  }
  if (::fchmod(fd.get(), file.mode) != 0) fail("cannot set the mode of");
  size_t written = 0;
  while (written < file.text.size()) {
    ssize_t n = ::write(fd.get(), file.text.data() + written, file.text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  fd.reset();
  if (::rename(temporary.c_str(), (dir + "/" + file.name).c_str()) != 0) fail("cannot rename into");
}

// The group for the client-side keys: the named one, or "kovra" when it
// exists. nullopt with `error` set for a named group that does not exist.
std::optional<gid_t> ReaderGroup(const std::optional<std::string>& group, std::string& error) {
  const std::string name = group.value_or("kovra");
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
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
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix) && it->is_directory(error) &&
        !it->is_symlink(error)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Brings every entry of `from` that the new set does not replace (other
// settings, LOCALHOST_ADDR) into `to`: files as hard links, so they stay
// the very same files, anything else as a copy.
void CarryOver(const std::string& from, const std::string& to, const std::vector<std::string>& replaced) {
  namespace fs = std::filesystem;
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
    const std::string target = to + "/" + name;
    if (entry.is_regular_file() && !entry.is_symlink() && ::link(entry.path().c_str(), target.c_str()) == 0) continue;
    fs::copy(entry.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// Puts the staged set at `dir` in one step. An existing folder (its mode
// and owner kept) is exchanged for the staged one and then removed.
void PutInPlace(const std::string& staging, const std::string& dir, const std::vector<std::string>& replaced) {
  namespace fs = std::filesystem;
  struct stat existing {};
  if (::lstat(dir.c_str(), &existing) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot look at " + dir);
    // A new settings folder: readable by all, as its certificates are.
    if (::chmod(staging.c_str(), 0755) != 0 || ::rename(staging.c_str(), dir.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot put the credentials in place at " + dir);
    }
    return;
  }
  if (!S_ISDIR(existing.st_mode)) throw std::runtime_error(dir + " is not a folder");
  CarryOver(dir, staging, replaced);
  if (::chown(staging.c_str(), existing.st_uid, existing.st_gid) != 0 ||
      ::chmod(staging.c_str(), existing.st_mode & 07777) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot give " + staging + " the owner and mode of " + dir);
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    // The old folder now lies at the staging name.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return;
  }
  // A folder that is a mount point cannot be exchanged (nor can one on a
  // file system without the exchange): each file is renamed into it, every
  // one whole, the set as close to one step as the file system allows.
  if (errno != EBUSY && errno != EXDEV && errno != EINVAL) {
    throw std::system_error(errno, std::generic_category(), "cannot put the credentials in place at " + dir);
  }
  for (const std::string& name : replaced) {
    const std::string from = staging + "/" + name;
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::rename(from.c_str(), (dir + "/" + name).c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot rename into " + dir + "/" + name);
    }
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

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

Credential MakeCredential(const CertificateSpec& wanted, const Credential* issuer) {
  Credential made{NewRsaKey(), X509Ptr(X509_new())};
  X509* cert = made.cert.get();
  if (!cert || X509_set_version(cert, wanted.version == 1 ? X509_VERSION_1 : X509_VERSION_3) != 1) {
    Fail("cannot make a certificate");
  }
  SetRandomSerial(cert);
  constexpr long kDay = 24 * 60 * 60;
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
  if (wanted.version != 1) {
    std::string constraints = std::string(wanted.basic_constraints_critical ? "critical," : "") +
                              (wanted.is_ca ? "CA:TRUE" : "CA:FALSE");
    AddExtension(cert, issuer_cert, NID_basic_constraints, constraints.c_str());
    if (wanted.loopback_ip_san) AddExtension(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1");
  }
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) Fail("cannot sign the certificate");
  return made;
}

std::string CertificatePem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Fail("cannot write a certificate");
  return BioText(bio.get());
}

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
    target = fs::canonical(options.dir, error).string();
    if (error) return "cannot follow " + options.dir + ": " + error.message();
  }
  const auto [parent, name] = ParentAndName(target);
  if (name.empty() || name == "." || name == "..") return "not a settings folder: " + options.dir;
  const std::string dir = (parent / name).string();
  fs::create_directories(parent, error);
  if (error) return "cannot create " + parent.string() + ": " + error.message();

  const std::vector<std::string> names = {"SERVER_CERT_ONLY",      "KEY_CONTENT",       "CA_INTER",
                                          "BACK_SERVER_CERT_ONLY", "BACK_KEY_CONTENT",  "BACK_CA_INTER",
                                          "CL_AUTH_CERT_ONLY",     "CL_AUTH_KEY_CONTENT", "CL_AUTH_CA_INTER"};
  if (!options.force) {
    std::string existing;
    for (const std::string& each : names) {
      if (fs::exists(fs::symlink_status(dir + "/" + each, error))) existing += " " + each;
    }
    if (!existing.empty()) return "credentials exist already in " + dir + ":" + existing + " (--force replaces them)";
  }

  std::string problem;
  std::optional<gid_t> readers = ReaderGroup(options.group, problem);
  if (!problem.empty()) return problem;
  const mode_t client_key_mode = readers ? 0640 : 0600;
  const gid_t client_key_group = readers.value_or(static_cast<gid_t>(-1));
  const gid_t keep = static_cast<gid_t>(-1);

  std::vector<SettingFile> files;
  try {
    const int64_t days = options.days;
    Credential listener_ca = MakeCredential({"Kovra listener CA", 3, true, false, false, 0, days}, nullptr);
    Credential listener = MakeCredential({LocalhostName(dir), 1, false, false, false, 0, days}, &listener_ca);
    Credential service_ca = MakeCredential({"Kovra service CA", 3, true, true, false, 0, days}, nullptr);
    Credential service = MakeCredential({"127.0.0.1", 3, false, true, true, 0, days}, &service_ca);
    Credential client_ca = MakeCredential({"Kovra client CA", 3, true, false, false, 0, days}, nullptr);
    Credential client = MakeCredential({"127.0.0.1", 1, false, false, false, 0, days}, &client_ca);
    files = {
        {"SERVER_CERT_ONLY", CertificatePem(listener.cert.get()), 0644, keep},
        {"KEY_CONTENT", KeyPem(listener.key.get(), KeyForm::kPkcs1), client_key_mode, client_key_group},
        {"CA_INTER", CertificatePem(listener_ca.cert.get()), 0644, keep},
        {"BACK_SERVER_CERT_ONLY", CertificatePem(service.cert.get()), 0644, keep},
        {"BACK_KEY_CONTENT", KeyPem(service.key.get(), KeyForm::kPkcs8), 0600, keep},
        {"BACK_CA_INTER", CertificatePem(service_ca.cert.get()), 0644, keep},
        {"CL_AUTH_CERT_ONLY", CertificatePem(client.cert.get()), 0644, keep},
        {"CL_AUTH_KEY_CONTENT", KeyPem(client.key.get(), KeyForm::kPkcs1), client_key_mode, client_key_group},
        {"CL_AUTH_CA_INTER", CertificatePem(client_ca.cert.get()), 0644, keep},
    };
  } catch (const std::exception& failure) {
    return failure.what();
  }
  if (!fs::exists(dir + "/LOCALHOST_ADDR", error)) files.push_back({"LOCALHOST_ADDR", "localhost\n", 0644, keep});

  RemoveStaleStaging(parent, name);
  std::string staging = (parent / ("." + name + kStagingMark + "XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) {  // 0700: nobody sees the keys before their modes are set
    return "cannot create a folder in " + parent.string() + ": " + std::generic_category().message(errno);
  }
  try {
    for (const SettingFile& file : files) WriteSettingFile(staging, file);
    std::vector<std::string> replaced;
    for (const SettingFile& file : files) replaced.push_back(file.name);
    PutInPlace(staging, dir, replaced);
  } catch (const std::exception& failure) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return failure.what();
  }
  // The rename itself reaches the disk.
  common::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return {};
}

}  // namespace service
