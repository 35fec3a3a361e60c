// kovra-rp: the command service.
#include "service/cli.h"

int main(int argc, char** argv) { return service::RunKovraRp(argc, argv); }
