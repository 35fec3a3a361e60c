// kovra-ctl: the command client as a program.
#include "service/cli.h"

int main(int argc, char** argv) { return service::RunKovraCtl(argc, argv); }
