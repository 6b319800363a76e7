// An incoming gateway message as the session reads it: the envelope, then the
// payload its type names. Whatever an envelope decodes to must come back the
// same from its own wire form.
#include "check.h"
#include "gateway/protocol.h"

using namespace qv::gateway;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = DecodeMessage(qv::fuzz::AsText(data, size));
  if (!message.ok()) return 0;
  const Message& m = message.value();

  auto again = DecodeMessage(EncodeWire(m));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().type == m.type);
  FUZZ_CHECK(again.value().data == m.data);

  if (!m.data) return 0;
  const std::string& payload = *m.data;
  if (m.type == kTypeWelcome) {
    (void)DecodeWelcome(payload);
  } else if (m.type == kTypeJobDispatch) {
    (void)DecodeJobDispatch(payload);
  } else if (m.type == kTypeJobCancel) {
    (void)DecodeJobCancel(payload);
  } else if (m.type == kTypeJobStatus) {
    (void)DecodeJobStatus(payload);
  }
  return 0;
}
