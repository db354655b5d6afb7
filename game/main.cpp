// Program entry of TessalineQuillfen.
#include <cstdio>

int main(int argc, char **argv) {
  (void)argc;
  (void)argv;
  fprintf(stderr,
          "TessalineQuillfen: the hardware model is built; the desktop host that runs the game "
          "is not built yet.\n");
  return 0;
}
