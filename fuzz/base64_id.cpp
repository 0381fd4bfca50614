// Base64 byte strings and service ids as they arrive in answers: strict decoding gives back the
// canonical text, and every id reads back as itself.
#include "api/base64.h"
#include "api/id.h"
#include "check.h"
#include "utils/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  const std::string_view text = fuzz::AsText(data, size);

  if (auto bytes = api::DecodeBinary(text)) {
    FUZZ_CHECK(api::EncodeBinary(*bytes) == text);
  } else {
    FUZZ_CHECK(!bytes.error().Text().empty());
  }

  api::ID id(7);
  if (Error err = id.UnmarshalJSON(text)) {
    FUZZ_CHECK(id == api::ID(7));  // a refused value leaves the id alone
    FUZZ_CHECK(err.Text().find("Zq9CanaryTok3n") == std::string::npos);  // planted in the seeds
  } else {
    api::ID back;
    FUZZ_CHECK(!back.UnmarshalJSON(id.MarshalJSON()) && back == id);
    (void)id.Time();
    FUZZ_CHECK(id.Node() >= 0 && id.Node() <= 255);
  }

  const api::ID fromText = api::IDFromString(text);
  FUZZ_CHECK(api::IDFromString(fromText.String()) == fromText);
  return 0;
}
