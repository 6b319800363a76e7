/*
 * Starts body on a new thread; the std::system_error thrown by a failed start becomes an Error.
 */
#include "base/thread.h"

#include <system_error>

namespace qv {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::New(std::string("could not start a thread: ") + e.code().message());
  }
}

}  // namespace qv
