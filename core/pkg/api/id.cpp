/*
 * Splits a 64-bit id into time and node by shifts, and converts it to and from decimal text.
 * UnmarshalJSON strips the quotes and calls ParseIDDecimal, which turns the fault found by
 * parseSigned into an error text. IDFromString parses on its own, since it reads unsigned and
 * reports faults as ids instead of errors.
 */
#include "api/id.h"

#include <charconv>

#include "utils/text.h"

namespace orvanta::api {

const Time& Epoch() {
  static const Time epoch = Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);
  return epoch;
}

orvanta::Time ID::Time() const {
  const int64_t ms = v_ >> (kNodeBits + kSequenceBits);  // within +-2^44, so no overflow below
  return orvanta::Time::UnixMilli(kEpochUnixSeconds * 1000 + ms).UTC();
}

// The mask drops the time bits and the sign bits the shift copies in, so -1 gives 255.
int ID::Node() const { return static_cast<int>((v_ >> kSequenceBits) & ((1 << kNodeBits) - 1)); }

std::string ID::String() const { return fmt::format("{}", static_cast<uint64_t>(v_)); }

std::string ID::MarshalJSON() const { return fmt::format("\"{}\"", v_); }

namespace {

enum class DecimalFault { kNone, kSyntax, kRange };

DecimalFault parseSigned(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars moves end past all the digits even on overflow, so junk after a too long number is
  // still a syntax fault. A second sign, as in "+-4", stops it at once.
  if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return DecimalFault::kSyntax;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return DecimalFault::kRange;
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
  // overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return DecimalFault::kNone;
}

}  // namespace

namespace {

// The kind of JSON value a text starts with, for errors that must not quote it.
std::string_view jsonKind(std::string_view json) {
  if (json.empty()) return "nothing";
  switch (json.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "bool";
    default: return (json.front() == '-' || (json.front() >= '0' && json.front() <= '9')) ? "number" : "invalid JSON";
  }
}

}  // namespace

Error ID::UnmarshalJSON(std::string_view json) {
  if (json == "null") return {};
  // A lone quote is both front and back; the size test keeps the substr length below from
  // wrapping.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return Errorf("ID must be a quoted decimal, got {}", jsonKind(json));
  }
  auto id = ParseIDDecimal(json.substr(1, json.size() - 2));
  if (!id) return id.error();
  v_ = id->v_;
  return {};
}

Result<ID> ParseIDDecimal(std::string_view text) {
  int64_t v = 0;
  switch (parseSigned(text, v)) {
    case DecimalFault::kSyntax:
      return Fail(Error("ID: invalid syntax"));
    case DecimalFault::kRange:
      return Fail(Error("ID: value out of range"));
    case DecimalFault::kNone:
      break;
  }
  return ID(v);
}

ID IDFromString(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before the range, so "99999999999999999999x" gives 0 and not -1. Empty text passes here
  // and ends as 0 through the last ec test.
  if (end != text.data() + text.size()) return ID(0);
  if (ec == std::errc::result_out_of_range) return ID(-1);
  if (ec != std::errc()) return ID(0);
  return ID(static_cast<int64_t>(v));
}

}  // namespace orvanta::api
