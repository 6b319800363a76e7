/*
 * Prints an Error for gMock as ok or as its quoted text.
 */
#include "testing/matchers.h"

namespace qv {

void PrintTo(const Error& error, std::ostream* os) {
  if (error.ok()) {
    *os << "ok";
  } else {
    *os << "error \"" << error.text() << "\"";
  }
}

}  // namespace qv
