// quillon-plugin-host MEGABYTES: runs one plug-in for the program, which talks to
// it over descriptor 3 and shares the sound through descriptor 4.
#include "plugins/plugin_host.h"

int main(int argc, char** argv) { return plugins::host::serve(argc, argv); }
