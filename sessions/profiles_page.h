#pragma once

// docs/PROFILES.md, written from the allow-list and the refusal classes
// themselves, so that the page says what the check does and cannot drift
// from it: a test compares the page in the tree with this text.

#include <string>

namespace sessions {

std::string ProfilesPage();

}  // namespace sessions
