#pragma once
// Work that needs more stack than a default thread gives (building the
// application context recurses through large generated tables).
#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace tv::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and the name
// `name` (up to 15 bytes; a longer one leaves it unnamed), and waits for it.
// Fails only when the thread cannot be made; `work` must catch what it throws.
[[nodiscard]] Result<void> run_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work);

}  // namespace tv::platform
