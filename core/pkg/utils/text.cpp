/*
 * Turns UTF-8 bytes into code points and back, and builds repair, trimming, Go-style quoting and
 * duration texts on top. The functions that walk UTF-8 text step through it with DecodeRune and
 * advance by the size it returns, so its error form, kRuneError with size 1, decides how they
 * treat malformed bytes. AppendRune is the way back from code point to bytes. AppendQuotedBody and
 * UnquotePrefix are counterparts: an escape written by the first must stay readable by the second.
 * The ASCII case functions work byte by byte and never decode.
 */
#include "utils/text.h"

#include <algorithm>
#include <array>

namespace orvanta {

// pos must not exceed s.size(), because the remaining length n is unsigned. At the very end the
// result has size 0, so a caller that loops must stop there by itself.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  if (n == 0) return {kRuneError, 0};
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Tests the bound before reading, so a sequence cut off by the end of s counts as malformed
  // instead of being read past the end.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must take
  // one byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    // The bytes C3 A9 give 0x03 << 6 | 0x29 = 0xE9.
    return {char32_t((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = (c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    // Rejects overlong forms such as E0 80 80 and encoded surrogates: ED A0 80 works out to
    // 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = (c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    // The lead byte alone does not settle the range: F0 80 80 80 is overlong, and F4 90 80 80
    // works out to 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  // Stray continuation bytes and the leads 0xC0, 0xC1 and 0xF5 to 0xFF end up here.
  return {kRuneError, 1};
}

// Surrogates and values above 0x10FFFF are written as U+FFFD, so what is appended is valid UTF-8.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s, i);
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s, i);
    if (r == kRuneError && size == 1) {
      // The flag stays set until a valid sequence arrives, so two bad bytes in a row yield one
      // replacement.
      if (!inInvalid) out += replacement;
      inInvalid = true;
    } else {
      out.append(s.substr(i, size));
      inInvalid = false;
    }
    i += size;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The checks depend on their order: the ASCII space has to be accepted before IsSpaceRune turns
// the other spaces away.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (IsSpaceRune(r)) return false;  // Zs, Zl, Zp other than the ASCII space
  // Format characters (Cf), surrogates, private use and non-characters.
  static constexpr std::array<std::pair<char32_t, char32_t>, 20> kNonPrint{{
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF},
  }};
  // Both ends of a range are included, and the ranges are not fully sorted, so the scan cannot
  // stop early.
  for (auto [lo, hi] : kNonPrint) {
    if (r >= lo && r <= hi) return false;
  }
  return r <= 0x10FFFF;
}

std::string_view TrimSpace(std::string_view s) {
  // These start values make text without any non-space character fail begin < end and come out
  // empty. For " a b " begin becomes 1 and end 4.
  size_t begin = s.size(), end = 0;
  for (size_t pos = 0; pos < s.size();) {
    DecodedRune r = DecodeRune(s, pos);
    size_t size = static_cast<size_t>(std::max(r.size, 1));
    // An invalid byte decodes as U+FFFD of size 1, which is no space.
    if (!IsSpaceRune(r.rune)) {
      begin = std::min(begin, pos);
      end = pos + size;
    }
    pos += size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

void AppendQuotedBody(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = DecodeRune(s, i);
    if (r == kRuneError && size == 1) {
      // Takes the byte from s, since r already holds U+FFFD and the original value would be lost.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    // Has to happen before the switch, whose continue statements go straight to the next round of
    // the loop.
    i += size;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 15];
    } else {
      int digits = r < 0x10000 ? 4 : 8;
      out += digits == 4 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendQuotedBody(out, s);
  out += '"';
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Also keeps b[i] within bounds in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<QuotedPrefix> UnquotePrefix(std::string_view s) {
  if (!s.starts_with('"')) return std::nullopt;
  std::string out;
  size_t pos = 1;
  // Reads exactly n hex digits and moves pos past them; the end of s or another character fails.
  // Eight digits just fit into v.
  auto hex = [&](int n, uint32_t& v) {
    v = 0;
    for (int i = 0; i < n; i++, pos++) {
      int d = pos < s.size() ? hexDigit(s[pos]) : -1;
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    return true;
  };
  while (pos < s.size()) {
    char c = s[pos];
    // The one successful way out. For the input "a\"b" rest, the closing quote is at index 5, so
    // length is 6.
    if (c == '"') return QuotedPrefix{std::move(out), pos + 1};
    if (c == '\n') return std::nullopt;
    if (static_cast<unsigned char>(c) >= 0x80) {
      DecodedRune r = DecodeRune(s, pos);
      AppendRune(out, r.rune);
      pos += size_t(r.size);
      continue;
    }
    pos++;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last byte has nothing to escape.
    if (pos >= s.size()) return std::nullopt;
    char e = s[pos++];
    uint32_t v = 0;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
        if (!hex(2, v)) return std::nullopt;
        out += char(v);
        break;
      case 'u':
      case 'U':
        if (!hex(e == 'u' ? 4 : 8, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
        AppendRune(out, char32_t(v));
        break;
      default:
        // An octal escape needs exactly three digits: \101 is 64 + 0 + 1 = 65, while \400 is 256
        // and fails the limit of one byte.
        if (e < '0' || e > '7') return std::nullopt;
        v = uint32_t(e - '0');
        for (int i = 0; i < 2; i++, pos++) {
          if (pos >= s.size() || s[pos] < '0' || s[pos] > '7') return std::nullopt;
          v = v * 8 + uint32_t(s[pos] - '0');
        }
        if (v > 255) return std::nullopt;
        out += char(v);
        break;
    }
  }
  return std::nullopt;
}

Result<std::string> Unquote(std::string_view s) {
  std::optional<QuotedPrefix> q = UnquotePrefix(s);
  // Text after the closing quote makes the length differ from s.size() and is refused.
  if (!q || q->length != s.size()) return Fail(Error("invalid syntax"));
  return std::move(q->value);
}

namespace {

// Writes v / 10^prec with trailing fractional zeros removed, like Go's fmtFrac + fmtInt.
void appendFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end and are put in front, starting with the first non-zero one. With v
  // = 350123400 and prec = 6, frac becomes "1234" and v is left as 350.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (print) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (neg) out += '-';
  if (u == 0) return "0s";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFrac(out, u, 3);
      out += "µs";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secsPart = u % 60'000'000'000ULL;  // seconds with nanoseconds, below one minute
  uint64_t mins = u / 60'000'000'000ULL;
  std::string secs;
  appendFrac(secs, secsPart, 9);
  if (mins > 0) {
    uint64_t hours = mins / 60;
    mins %= 60;
    // Minutes are printed after hours even when zero: 3600.5 seconds give 1h0m0.5s.
    if (hours > 0) out += std::to_string(hours) + "h";
    out += std::to_string(mins) + "m";
  }
  out += secs + "s";
  return out;
}

}  // namespace orvanta
