// Starting a thread as a value: a thread the system cannot create is an error
// for the caller to handle, never an exception that ends the process.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace qv {

// Runs `body` on a new thread, or says why none could be created.
Result<std::thread> StartThread(std::function<void()> body);

// How a component starts its threads; tests put one in place that fails.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

}  // namespace qv
