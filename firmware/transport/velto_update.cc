// Contents/Firmware/velto-update: the upgrade command line as a program.
#include "firmware/transport/updater_cli.h"

int main(int argc, char** argv) { return updater_cli_main(argc, argv); }
