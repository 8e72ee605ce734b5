// The banner both programs print at start: product, version, mode and
// build date, shown only when standard output is a terminal.
#pragma once

// Sets programName to argv[0]'s file name (no directory, no extension)
// and prints the banner on standard error when standard output is a
// terminal; an argv[0] of exactly "C" prints it always and keeps the name.
// Sets the window title to the product and version.
void showBanner(char **argv);

// The banner text after "programName: " (without newline), e.g.
// "VORN/relay 1.0.0 (Linux 64 bit mode,  3Mar97 09:05)".
const char *bannerText();
