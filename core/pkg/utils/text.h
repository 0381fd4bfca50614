// Text helpers shared across the components: UTF-8 decoding and repair, Go-style quoting and
// duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// Go's strconv.Quote (the %q verb): a double-quoted literal with \a \b \f \n \r \t \v \\ \"
// escapes, \xNN for invalid bytes and ASCII controls, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);
// Appends the inside of Quote(s), without the surrounding quotes.
void AppendQuotedBody(std::string& out, std::string_view s);

// Go's time.Duration.String: "0s", "350.1234ms", "1.5s", "1h0m0.5s", "-2µs".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace orvanta
