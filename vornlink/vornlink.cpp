// The transfer daemon's entry point; everything else lives in the modules.
int vornlinkMain(int argc, char **argv);

int main(int argc, char **argv) { return vornlinkMain(argc, argv); }
