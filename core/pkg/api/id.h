// Identifiers issued by the service.
//
// An `ID` is a signed 64-bit value: bits 63-19 count milliseconds since 1900-01-01 00:00:00 UTC
// (signed), bits 18-11 are the issuing node and bits 10-0 a sequence. Its JSON form is the
// signed decimal in double quotes ("42"); its text form (String) is the decimal of the 64 bits
// read as unsigned, which is how the library stores service ids. The two agree for every id the
// service issues (all are positive). Values are immutable and safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::api {

inline constexpr int kNodeBits = 8;
inline constexpr int kSequenceBits = 11;

// 1900-01-01 00:00:00 UTC: the epoch of ID times and of capture times in metadata records.
inline constexpr int64_t kEpochUnixSeconds = -2'208'988'800;
const Time& Epoch();

class ID {
 public:
  constexpr ID() = default;
  constexpr explicit ID(int64_t v) : v_(v) {}

  constexpr int64_t Int64() const { return v_; }

  // Epoch plus the millisecond part, in UTC.
  orvanta::Time Time() const;
  // The node part, 0 to 255.
  int Node() const;
  // The decimal of the bits read as unsigned (-1 gives "18446744073709551615").
  std::string String() const;
  // String() for records whose id text is optional.
  std::optional<std::string> StringPtr() const { return String(); }

  // The signed decimal in double quotes.
  std::string MarshalJSON() const;
  // Reads the quoted signed decimal. The JSON literal null leaves the id unchanged; any other
  // value that is not a quoted decimal in range is an error and leaves the id unchanged too. The
  // error names the kind of value or the fault ("ID must be a quoted decimal, got object", "ID:
  // invalid syntax"), never the text.
  Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(ID, ID) = default;
  friend constexpr auto operator<=>(ID, ID) = default;

 private:
  int64_t v_ = 0;
};

// The id of a signed decimal text (the inside of the JSON form). Errors name the fault, never
// the text: "ID: invalid syntax", "ID: value out of range".
Result<ID> ParseIDDecimal(std::string_view text);

// Parses an unsigned decimal and takes its bits. Never fails: text that is not a decimal number
// (empty, signed, blanks, letters) gives 0, a number above 2^64 - 1 gives all bits set.
ID IDFromString(std::string_view text);

}  // namespace orvanta::api

template <>
struct std::hash<orvanta::api::ID> {
  size_t operator()(orvanta::api::ID id) const noexcept { return std::hash<int64_t>()(id.Int64()); }
};

// Formats as the text form (String).
template <>
struct fmt::formatter<orvanta::api::ID> : fmt::formatter<uint64_t> {
  auto format(orvanta::api::ID id, fmt::format_context& ctx) const {
    return fmt::formatter<uint64_t>::format(static_cast<uint64_t>(id.Int64()), ctx);
  }
};
