// Geodata tiles and name tables as the geodata store sends them: the first byte picks the codec
// (location tile, one language's table, native table). Decoding never fails badly, whatever
// decodes encodes, and encoding is stable (decode, encode, decode, encode gives the same bytes).
#include "check.h"
#include "geocoding/codec.h"

namespace {

template <class Codec>
void roundTrip(std::string_view bytes) {
  const Codec codec;
  auto first = codec.Decode(bytes);
  if (!first) return;
  auto encoded = codec.Encode(*first);
  FUZZ_CHECK(encoded.has_value());
  auto second = codec.Decode(*encoded);
  FUZZ_CHECK(second.has_value());
  auto again = codec.Encode(*second);
  FUZZ_CHECK(again.has_value() && *again == *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  std::string_view in = fuzz::AsText(data, size);
  switch (fuzz::TakeByte(in) % 3) {
    case 0:
      roundTrip<geocoding::LocationCodec>(in);
      break;
    case 1:
      roundTrip<geocoding::NameCodec>(in);
      break;
    default:
      roundTrip<geocoding::MultiLangCodec>(in);
      break;
  }
  return 0;
}
