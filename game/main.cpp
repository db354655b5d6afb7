// Program entry of TessalineQuillfen.
#include "game/host_contract.h"
#include "game/tqe_launcher.h"
#include "host/host_main.h"

// The host's return value becomes the exit status of the process.
int main(int argc, char **argv) {
  TqeForceDelaySync();
  return quillfen_desktop_main(&kGameHost, argc, argv);
}
