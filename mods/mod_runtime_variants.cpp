// Content variants that packages declare, handed to the host's registry.
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

// FIXME: declared variants are not published yet.
void publish_variants(Runtime &) {}

}  // namespace internal
}  // namespace Quillfen
