// The service's answers the client decodes: the error body of a failed call
// and the enrollment answer. An error body with a code becomes an error whose
// text names that code.
#include "api/client.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  auto api_error = qv::api::DecodeApiError(text);
  if (api_error.ok() && !api_error.value().code.empty()) {
    qv::Error err = api_error.value().ToError();
    FUZZ_CHECK(!err.ok());
    FUZZ_CHECK(err.text().find("(" + api_error.value().code + ")") != std::string::npos);
    const qv::api::ApiError* found = err.As<qv::api::ApiError>();
    FUZZ_CHECK(found != nullptr && found->code == api_error.value().code);
  }
  (void)qv::api::DecodeEnrollment(text);
  return 0;
}
