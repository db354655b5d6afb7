// The selection state file, state.toml in the mods root.
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

// FIXME: state.toml is not read yet; every start begins with an empty selection.
bool read_state(Runtime &) { return true; }

}  // namespace internal
}  // namespace Quillfen
