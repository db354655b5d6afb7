// Program entry of TessalineQuillfen.
#include "game/game_rtl.h"
#include "game/tqe_launcher.h"
#include "host/host_main.h"

int main(int argc, char **argv) {
  TqeForceDelaySync();
  return quillfen_desktop_main(&kGameHost, argc, argv);
}
