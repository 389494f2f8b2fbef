// How many descriptors the process may hold open: one per player, so the
// default soft limit of a login session (1,024) would cap the server there.
#pragma once

#include <sys/resource.h>

namespace tessaly {

// Lifts the soft limit on open descriptors to the hard limit, which an
// unprivileged process may do. Returns the soft limit in force afterwards,
// or 0 when it cannot be read; a refusal keeps the limit as it was.
rlim_t raise_descriptor_limit();

}  // namespace tessaly
