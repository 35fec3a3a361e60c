/*
 * Hands control to RunPostInstall and exits with its status.
 */
#include "host/post_install.h"

int main() { return host::RunPostInstall(); }
