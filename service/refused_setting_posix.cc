#include "service/refused_setting.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace service {

// Why a setting file that the system refused to open cannot be read by
// this account, from its owner and mode: the group's members are refused
// when the file is not readable by its group (credentials made before the
// group existed), everyone else because they are not in the group.
std::string ExplainRefusedSetting(const std::string& error) {
  const std::string generic = error + "; only root and members of the group \"kovra\" may send requests";
  const size_t from = error.find(" from ");
  const size_t to = error.rfind(": ");
  if (from == std::string::npos || to == std::string::npos || to <= from + 6) return generic;
  const std::string path = error.substr(from + 6, to - from - 6);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return generic;
  const struct group* owner_group = ::getgrgid(info.st_gid);
  const std::string group = owner_group != nullptr ? owner_group->gr_name : std::to_string(info.st_gid);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  groups.resize(static_cast<size_t>(std::max(0, ::getgroups(static_cast<int>(groups.size()), groups.data()))));
  const bool member =
      ::getegid() == info.st_gid || std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
  if (member && (info.st_mode & S_IRGRP) == 0) {
    const struct passwd* owner = ::getpwuid(info.st_uid);
    return fmt::format("{}; the file belongs to {}:{} with mode {:04o}, which its group cannot read. As root, make the "
                       "credentials again for the group (kovra-rp credentials generate --group {} --force) or let the "
                       "group read this file (chmod g+r {})",
                       error, owner != nullptr ? owner->pw_name : std::to_string(info.st_uid), group,
                       info.st_mode & 07777, group, path);
  }
  if (member) return error;
  return fmt::format("{}; only root and members of the group \"{}\" may send requests (new members must log in "
                     "again)",
                     error, group);
}

}  // namespace service
