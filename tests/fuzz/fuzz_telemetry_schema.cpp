// The telemetry schema's messages from any bytes: what parses serializes to bytes that parse to
// the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/telemetry.pb.h"

namespace {

template <typename M>
void RoundTrip(const uint8_t* data, size_t size) {
  M message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return;
  const std::string once = message.SerializeAsString();
  M again;
  if (!again.ParseFromString(once) || again.SerializeAsString() != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mvk::event::telemetry;
  RoundTrip<Report>(data, size);
  RoundTrip<TelemetryEvent>(data, size);
  RoundTrip<EndpointIdentifier>(data, size);
  return 0;
}
