// Does no work: ignores its arguments and returns 69 at once.
int vornlinkMain(int, char **) { return 69; }
