// tesscfg: prepares the directory for the logging server.
#include "commandline.h"

int main(int argc, char** argv) { return TessCfgMain(argc, argv); }
