// Metadata records as stored in the library and sent by other accounts: decoding never fails
// badly, the decoded record prints, and decoding is stable (decode, encode, decode gives the same
// record as the first decode).
#include "api/metadata_codec.h"
#include "check.h"
#include "utils/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  const api::MetadataCodec codec;
  auto first = codec.Decode(std::span<const uint8_t>(data, size));
  if (!first) return 0;

  // The capture time prints as a time that parses back; whole-minute offsets to the same instant.
  const Time& ts = first->Timestamp;
  auto back = Time::ParseRFC3339(ts.RFC3339());
  FUZZ_CHECK(back.has_value());
  if (ts.Offset() % 60 == 0) FUZZ_CHECK(back->Equal(ts) && back->Offset() == ts.Offset());
  (void)first->String();
  (void)first->AspectRatio();

  auto bytes = codec.Encode(*first);
  FUZZ_CHECK(bytes.has_value());
  auto second = codec.Decode(*bytes);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(second->String() == first->String());
  auto again = codec.Encode(*second);
  FUZZ_CHECK(again.has_value() && *again == *bytes);
  return 0;
}
