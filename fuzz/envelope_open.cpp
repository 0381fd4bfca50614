// Envelopes from the service: opening any bytes under any key fails cleanly or gives the
// plaintext; what is sealed opens to itself and a changed byte never opens.
#include <vector>

#include "check.h"
#include "crypto/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  std::string_view in = fuzz::AsText(data, size);
  // The key length comes from the input, so that refused sizes are explored too.
  const size_t keySize = std::min<size_t>(fuzz::TakeByte(in) % 40, in.size());
  const std::vector<uint8_t> key(in.begin(), in.begin() + keySize);
  in.remove_prefix(keySize);
  const uint8_t flip = fuzz::TakeByte(in);
  const std::vector<uint8_t> body(in.begin(), in.end());

  if (auto opened = crypto::Decrypt(body, key)) FUZZ_CHECK(opened->size() + crypto::kOverhead == body.size());

  auto sealed = crypto::Encrypt(body, key);
  if (!sealed) return 0;
  FUZZ_CHECK(sealed->size() == body.size() + crypto::kOverhead);
  auto opened = crypto::Decrypt(*sealed, key);
  FUZZ_CHECK(opened.has_value() && *opened == body);

  std::vector<uint8_t> changed = *sealed;
  changed[flip % changed.size()] ^= uint8_t(1u << (flip % 8));
  FUZZ_CHECK(!crypto::Decrypt(changed, key).has_value());
  return 0;
}
