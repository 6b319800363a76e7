// Every payload record decoded from the same bytes. A status record decoded
// must encode and decode back to itself.
#include "check.h"
#include "gateway/protocol.h"

using namespace qv::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::AsText(data, size);
  (void)DecodeWelcome(text);
  (void)DecodeJobDispatch(text);
  (void)DecodeJobCancel(text);

  auto status = DecodeJobStatus(text);
  if (!status.ok()) return 0;
  auto sent = NewMessage(std::string(kTypeJobStatus), status.value());
  FUZZ_CHECK(sent.ok());
  auto back = DecodeJobStatus(*sent.value().data);
  FUZZ_CHECK(back.ok());
  const JobStatusData& a = status.value();
  const JobStatusData& b = back.value();
  FUZZ_CHECK(a.job_id == b.job_id && a.status == b.status && a.completion_confidence == b.completion_confidence);
  FUZZ_CHECK(a.error.has_value() == b.error.has_value());
  if (a.error) FUZZ_CHECK(a.error->code == b.error->code && a.error->message == b.error->message);
  return 0;
}
