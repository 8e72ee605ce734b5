// The transfer daemon's entry point; everything else lives in the modules.
#include "run/command_line.h"

int main(int argc, char **argv) { vornlinkMain(argc, argv); }
