// Whether this build runs under a sanitizer, whose own bookkeeping (freed
// memory held in quarantine, shadow memory) makes the server's resident
// memory say nothing about the server.
#pragma once

namespace tessaly::e2e {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_figures_meaningful = false;
#else
inline constexpr bool memory_figures_meaningful = true;
#endif

}  // namespace tessaly::e2e
