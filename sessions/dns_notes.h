#pragma once

// DNS changes that an OpenVPN's up script applied and its down script never
// took back. The Linux platform script notes each change, root-only, as
// "dns.<device>" in the secure folder before it applies it, and removes the
// note when down has run. A note whose device no longer exists was left by
// an OpenVPN that was killed (or a machine that lost power): its DNS
// servers may still be in place, and answer no more.

#include <string>
#include <vector>

namespace sessions {

// The devices of the notes in `folder` whose device is gone from this
// network namespace, in name order. Notes with a name that is no
// device name are left alone.
std::vector<std::string> StaleDnsDevices(const std::string& folder);

// Linux: runs the platform script's down for every stale note of the
// secure folder (which takes the change back and removes the note), each
// within the executor's time limit, with one line each. Nothing elsewhere.
// At the service's start, before every connect and after every end. The
// devices it took back.
std::vector<std::string> TakeBackStaleDns();

}  // namespace sessions
