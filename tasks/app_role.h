#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/classes.h"

namespace tasks {

// Service credential files: bare names, taken against the working directory.
inline constexpr char BACK_CRT_FILE_NAME[] = "bgserver.crt";
inline constexpr char BACK_KEY_FILE_NAME[] = "bgserver.key";
inline constexpr char CL_AUTH_CA_FILE_NAME[] = "claca.crt";

// The role folder of a process ("ui" for the desktop program, anything else
// for the service), ending with the platform's separator:
//   Windows: %TEMP%\ for both roles (each account has its own TEMP);
//   macOS:   $HOME/Library/Brenvik/ for "ui", /tmp/ otherwise;
//   others:  /tmp/.
// An unset TEMP or HOME counts as the empty text.
std::string get_tmp_folder(std::string_view role = "server");

// The process's application role and the credential file names in its role
// folder. One instance per process; the service keeps the starting role
// "server", the desktop program sets "ui" once at its start. Not locked:
// the role is set before any thread that reads it starts.
class AppRole : public common::Singleton<AppRole> {
 public:
  const std::string& role() const { return role_; }
  // Stores the role and recomputes the role folder; on macOS the "ui"
  // folder is created (one level) when missing. Logs the change.
  void set_role(std::string role);

  const std::string& tmp_folder() const { return tmp_folder_; }
  std::string CRT_FILE_NAME() const { return tmp_folder_ + "bnkserver.crt"; }
  std::string KEY_FILE_NAME() const { return tmp_folder_ + "bnkserver.key"; }
  std::string CA_FILE_NAME() const { return tmp_folder_ + "bnkca.crt"; }
  std::string BACK_CA_FILE_NAME() const { return tmp_folder_ + "bnkbgca.crt"; }
  // The names that "delete" removes, exactly as they must be given: the
  // desktop program's listener files and the service's start-up files.
  std::array<std::string, 5> DeletableFileNames() const {
    return {CRT_FILE_NAME(), KEY_FILE_NAME(), BACK_CRT_FILE_NAME, BACK_KEY_FILE_NAME, CL_AUTH_CA_FILE_NAME};
  }

 private:
  friend class common::Singleton<AppRole>;
  AppRole();

  std::string role_ = "server";
  std::string tmp_folder_;
};

}  // namespace tasks
