// Program entry of zev-edev.
#include "cli/entry.h"

int main(int argc, char** argv) { return zev::run_main(argc, argv); }
