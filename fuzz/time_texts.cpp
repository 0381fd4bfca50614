// Time texts from answers (RFC 3339) and from library columns: what parses prints as a text
// that parses back to the same instant in the same offset.
#include "check.h"
#include "db/sqlite_time.h"
#include "utils/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvanta;
  const std::string_view text = fuzz::AsText(data, size);

  if (auto t = Time::ParseRFC3339(text)) {
    auto back = Time::ParseRFC3339(t->RFC3339());
    FUZZ_CHECK(back.has_value() && back->Equal(*t) && back->Offset() == t->Offset());
    FUZZ_CHECK(Time::ParseRFC3339(t->RFC3339Millis()).has_value());
  }

  if (auto t = db::ParseColumnTime(text)) {
    const std::string stored = db::FormatSQLiteTime(*t);
    auto back = db::ParseColumnTime(stored);
    FUZZ_CHECK(back.has_value() && back->Equal(*t) && back->Offset() == t->Offset());
    FUZZ_CHECK(db::FormatSQLiteTime(*back) == stored);
  }

  if (auto t = db::parseSQLiteTime(text)) {
    auto back = db::parseSQLiteTime(db::FormatSQLiteTime(*t));
    FUZZ_CHECK(back.has_value() && back->Equal(*t));
  }
  return 0;
}
