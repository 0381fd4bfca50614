/*
 * Reads numbers out of text with std::from_chars, with checks around it that fix the accepted
 * signs and the error texts, and joins referenced texts. The list reader splits at commas and
 * hands each piece to the integer parser, wrapping its error with the piece that failed.
 */
#include "utils/id_list.h"

#include <charconv>

#include "utils/text.h"

namespace orvanta {

Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("strconv.ParseInt: parsing {}: {}", Quote(s), why)); };
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Covers a lone sign and an empty s, so reading s[0] further down is in bounds.
  if (digits.empty()) return fail("invalid syntax");
  // Refuses a second sign, as in +-5, and stray characters before the range is looked at, so an
  // overlong number with a letter in it is a syntax error.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string_view number = s[0] == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || end != number.data() + number.size()) return fail("invalid syntax");
  return v;
}

Result<double> ParseFloat(std::string_view s, int bitSize) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("strconv.ParseFloat: parsing {}: {}", Quote(s), why)); };
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a "-" but no "+"; a second sign must still fail.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && s.front() == '+')) {
    return fail("invalid syntax");
  }
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  double out = 0;
  std::from_chars_result r;
  // Parsing straight into a float rounds once and applies the float range, so 1e39 fails here but
  // passes at 64 bits.
  if (bitSize == 32) {
    float f = 0;
    r = std::from_chars(first, last, f);
    out = f;
  } else {
    r = std::from_chars(first, last, out);
  }
  // Syntax goes first: 1e400 is consumed whole and falls through to the range error, while 1e400x
  // leaves ptr short of last.
  if (r.ec == std::errc::invalid_argument || r.ptr != last) return fail("invalid syntax");
  if (r.ec == std::errc::result_out_of_range) return fail("value out of range");
  return out;
}

Result<std::vector<int64_t>> IDListFromString(std::string_view text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    auto id = ParseInt64(piece);
    if (!id) return Fail(WrapAs(id.error(), fmt::format("could not parse id {}: {}", piece, id.error().Text())));
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    // After a trailing comma start equals the text's length, which substr accepts; the empty piece
    // then fails to parse.
    start = comma + 1;
  }
}

std::string Join(std::span<const std::string* const> refs, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < refs.size(); i++) {
    if (i > 0) out += sep;
    if (refs[i]) out += *refs[i];
  }
  return out;
}

}  // namespace orvanta
