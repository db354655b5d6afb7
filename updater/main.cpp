// Program entry of TessalineUpdater.
#include "updater/tqe_updater.h"

int main(int argc, char **argv) { return tqe_updater_main(argc, argv); }
