// Start-up steps that differ between operating systems.
#pragma once

#include <cstddef>
#include <functional>

#include "kelm/result.h"

namespace kelm::startup {

// Hides the console window the process may have been given. Linux programs
// started from a desktop have none, so there it does nothing.
void hide_console_window();

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails with the system's error text when the thread cannot be created.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kelm::startup
