// Text helpers shared across the components: UTF-8 decoding and repair, ASCII case folding,
// Go-style quoting and unquoting, and duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at s[pos]. An invalid or truncated sequence gives kRuneError with
// size 1 (so callers can tell it from a literal U+FFFD, which has size 3).
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);
// Each run of invalid bytes becomes `replacement` (Go's strings.ToValidUTF8); an empty
// replacement drops them.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Printable in Go's sense: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// Unicode white space (Go's unicode.IsSpace).
bool IsSpaceRune(char32_t r);

// s without its leading and trailing Unicode white space (Go's strings.TrimSpace); a view into s.
std::string_view TrimSpace(std::string_view s);

// c with A-Z turned into a-z, resp. a-z into A-Z; every other byte as it is. Does not depend on
// the locale.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
// s with LowerAscii, resp. UpperAscii, applied to every byte.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

// Equal when the ASCII letters are compared without regard to case and every other byte is the
// same (header names, JSON keys, SQL type names). Does not depend on the locale.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Go's strconv.Quote (the %q verb): a double-quoted literal with \a \b \f \n \r \t \v \\ \"
// escapes, \xNN for invalid bytes and ASCII controls, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);
// Appends the inside of Quote(s), without the surrounding quotes.
void AppendQuotedBody(std::string& out, std::string_view s);

// The double-quoted literal at the start of s with Go's escapes (\a \b \f \n \r \t \v \\ \"
// \xNN \NNN \uNNNN \UNNNNNNNN); raw non-ASCII characters are taken as UTF-8 (an invalid byte
// becomes U+FFFD). Nothing when s does not start with a complete literal: no closing quote, a line
// feed inside, an unknown escape, a surrogate or a code point above U+10FFFF.
struct QuotedPrefix {
  std::string value;  // the text the literal stands for
  size_t length;      // bytes of s the literal takes, both quotes included
};
std::optional<QuotedPrefix> UnquotePrefix(std::string_view s);
// Go's strconv.Unquote for a double-quoted literal: "invalid syntax" unless all of s is one
// literal. Unquote(Quote(x)) == x for valid UTF-8 x.
Result<std::string> Unquote(std::string_view s);

// Go's time.Duration.String: "0s", "350.1234ms", "1.5s", "1h0m0.5s", "-2µs".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace orvanta
