// Small text conveniences: numbers in text, lists of identifiers and joining referenced texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta {

// A signed base-10 64-bit number: an optional sign and at least one digit, nothing else (Go's
// strconv.ParseInt(s, 10, 64)). Errors: "strconv.ParseInt: parsing <quoted s>: invalid syntax",
// resp. "...: value out of range".
Result<int64_t> ParseInt64(std::string_view s);

// A decimal floating-point number as Go's strconv.ParseFloat(s, bitSize) reads it: an optional
// sign, digits with an optional fraction and exponent, or inf/infinity/nan; nothing else. With
// bitSize 32 the value is rounded to float. Errors: "strconv.ParseFloat: parsing <quoted s>:
// invalid syntax", resp. "...: value out of range".
Result<double> ParseFloat(std::string_view s, int bitSize);

// Comma-separated signed 64-bit decimal numbers ("1,2,3"); no spaces. The first piece that is
// not a number gives "could not parse id <piece>: <cause>"; an empty text is one empty piece.
Result<std::vector<int64_t>> IDListFromString(std::string_view text);

// The referenced texts joined with sep; a null reference counts as an empty text.
std::string Join(std::span<const std::string* const> refs, std::string_view sep);

}  // namespace orvanta
