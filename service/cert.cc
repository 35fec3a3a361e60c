#include "service/cert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/open_flags.h"
#include "common/settings.h"
#include "common/unique_fd.h"
#include "common/unique_file.h"
#include "log/log.h"
#include "tasks/app_role.h"

namespace service {
namespace {

using common::ReadOptionalSetting;
using common::ReadSetting;
using common::UniqueFd;

// Never through a link planted at the name; not inherited by children;
// the bytes as written.
constexpr int kOpenFlags = common::kOpenNoFollow | common::kOpenNoInherit | common::kOpenBytes;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A file that anyone may read, replacing an earlier one of the name (never
// written through a link planted at the name).
void WritePublicFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, 0644));
  if (!fd.valid()) ThrowErrno("cannot create " + path);
  common::WriteAll(fd.get(), text, path);
}

// A file holding a private key: a new file, owner-only from its first
// instant. An earlier file of the name (a crashed run's) is removed first,
// so its mode or owner never carries over.
void WritePrivateFile(const std::string& path, const std::string& text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowErrno("cannot replace " + path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600));
  if (!fd.valid()) ThrowErrno("cannot create " + path);
  common::WriteAll(fd.get(), text, path);
}

// The role folder's CA file is shared with other accounts on some systems
// (/tmp/): only a regular file of our own is ever written.
bool WriteOwnFile(const std::string& path, const std::string& text, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | kOpenFlags, 0644));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
    reason = std::generic_category().message(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode) || !common::OwnedByUs(info)) {
    reason = "the file belongs to another account";
    return false;
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    reason = std::generic_category().message(errno);
    return false;
  }
  try {
    common::WriteAll(fd.get(), text, path);
  } catch (const std::system_error& error) {
    reason = error.what();
    return false;
  }
  return true;
}

void RemoveThrough(tasks::BaseCommandExec* cmd_exec, double delay, std::initializer_list<std::string> names) {
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  host::LogDebug("Deleting cert files");
  for (const std::string& name : names) tasks::delete_file(name, cmd_exec);
}

}  // namespace

std::string CA_CONTENT() { return ReadOptionalSetting("ROOT_CA") + ReadSetting("CA_INTER"); }
std::string CERT_CONTENT() { return ReadSetting("SERVER_CERT_ONLY") + CA_CONTENT(); }
std::string BACK_CA_CONTENT() { return ReadOptionalSetting("BACK_ROOT_CA") + ReadSetting("BACK_CA_INTER"); }
std::string BACK_CERT_CONTENT() { return ReadSetting("BACK_SERVER_CERT_ONLY") + BACK_CA_CONTENT(); }
std::string CL_AUTH_CA_CONTENT() {
  return ReadOptionalSetting("CL_AUTH_ROOT_CA") + ReadSetting("CL_AUTH_CA_INTER");
}
std::string CL_AUTH_CERT_CONTENT() { return ReadSetting("CL_AUTH_CERT_ONLY") + CL_AUTH_CA_CONTENT(); }

void create_server_cert_files() {
  const std::string chain = CERT_CONTENT();
  const std::string key = ReadSetting("KEY_CONTENT");
  const tasks::AppRole& role = tasks::AppRole::Instance();
  WritePublicFile(role.CRT_FILE_NAME(), chain);
  WritePrivateFile(role.KEY_FILE_NAME(), key);
}

void delete_server_cert_files(tasks::BaseCommandExec* cmd_exec, double delay) {
  const tasks::AppRole& role = tasks::AppRole::Instance();
  RemoveThrough(cmd_exec, delay, {role.CRT_FILE_NAME(), role.KEY_FILE_NAME()});
}

void create_back_server_cert_files() {
  const std::string chain = BACK_CERT_CONTENT();
  const std::string key = ReadSetting("BACK_KEY_CONTENT");
  const std::string client_ca = CL_AUTH_CA_CONTENT();
  WritePublicFile(tasks::BACK_CRT_FILE_NAME, chain);
  WritePrivateFile(tasks::BACK_KEY_FILE_NAME, key);
  WritePublicFile(tasks::CL_AUTH_CA_FILE_NAME, client_ca);
  host::LogDebug("Writing cert done");
}

void delete_back_server_cert_files(tasks::BaseCommandExec* cmd_exec, double delay) {
  RemoveThrough(cmd_exec, delay, {tasks::BACK_CRT_FILE_NAME, tasks::BACK_KEY_FILE_NAME, tasks::CL_AUTH_CA_FILE_NAME});
}

std::string create_client_auth_files(bool write_ca) {
  const std::string key = ReadSetting("CL_AUTH_KEY_CONTENT");
  const std::string chain = CL_AUTH_CERT_CONTENT();
  if (write_ca) {
    const std::string path = tasks::AppRole::Instance().BACK_CA_FILE_NAME();
    std::string reason;
    if (!WriteOwnFile(path, BACK_CA_CONTENT(), reason)) {
      host::LogError("SECURITY: not writing the service CA file %s: %s", path, reason);
    }
  }
  auto [path, fd] = common::CreateUniqueFile(TemporaryFolder(), TEMPFILE_TEMPLATE);
  try {
    common::WriteAll(fd.get(), key + chain, path);
    if (::close(fd.release()) != 0) ThrowErrno("cannot close " + path);
  } catch (...) {
    ::unlink(path.c_str());  // a half-written key file has no owner to remove it later
    throw;
  }
  return path;
}

std::string TemporaryFolder() {
  std::vector<std::string> candidates;
  for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
      candidates.emplace_back(value);
    }
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  for (const std::string& folder : candidates) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error) && ::access(folder.c_str(), W_OK | X_OK) == 0) {
      return std::filesystem::absolute(folder, error).string();
    }
  }
  std::error_code error;
  return std::filesystem::current_path(error).string();
}

}  // namespace service
