// Linked into every rebuilt form of the program, beside its generated sources.
#include "runtime/program_form.h"

int quillfen_program_is_rebuilt(void) { return 1; }
