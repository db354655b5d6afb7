// Validation of the live selection: targets, owner files and plugin claims.
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

// FIXME: nothing is checked yet: every selection passes and no plugin is resolved.
Validation validate(Runtime &) { return Validation{}; }

}  // namespace internal
}  // namespace Quillfen
