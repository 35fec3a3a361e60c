// Prints docs/PROFILES.md: the allow-list and the refusal classes as the
// profile check has them.

#include <iostream>

#include "sessions/profiles_page.h"

int main() {
  std::cout << sessions::ProfilesPage();
  return std::cout.good() ? 0 : 1;
}
