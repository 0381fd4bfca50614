// Crash event files read back before upload: any text is read or refused without harm, and an
// event that was read writes a text that reads back to the same event.
#include "check.h"
#include "crash/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  auto first = crash::UnmarshalCrashEvent(fuzz::AsText(data, size));
  if (!first) return 0;
  const std::string written = crash::MarshalCrashEvent(*first);
  auto second = crash::UnmarshalCrashEvent(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(crash::MarshalCrashEvent(*second) == written);
  FUZZ_CHECK(crash::MarshalCrashEventsRequest({*first, *second}).has_value());
  return 0;
}
