#include "service/refused_setting.h"

namespace service {

// The client keys' access lists name the group "kovra" (see the settings
// files), so the advice is the group's, without the POSIX mode details.
std::string ExplainRefusedSetting(const std::string& error) {
  return error + "; only the Administrators and members of the group \"kovra\" may send requests (new members "
                 "must log in again)";
}

}  // namespace service
