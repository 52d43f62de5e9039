/*
 * Link() looks up the context's LinkState part on every call.
 */
#include "link/link_state.h"

#include "context/context.h"

namespace vek {

LinkState& Link() { return Part<LinkState>(); }

}  // namespace vek
