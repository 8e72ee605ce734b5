// The transfer daemon's entry point; everything else lives in the modules.
#include "dcp.h"

int main(int argc, char **argv) { vornlinkMain(argc, argv); }
