#include "launcher/memcard_format.h"

// FIXME: the card formatter is not built yet; no card is written.
int recompui_memcard_format_file(const char *) { return -1; }
