/*
 * Decides from text alone whether a sidecar's name and a media file's name belong together.
 * GetFileIndex lifts the "(n)" out of a name, so that matchNormal and matchEditedName can compare
 * the index and the remaining text separately, while matchFastTrack and matchForgottenDuplicates
 * work on the names as given. The path helpers return views rather than copies, so a matcher must
 * keep the strings from GetFileIndex alive and unchanged while it holds such views.
 */
#include "takeout/matchers.h"

#include <charconv>
#include <cstdint>

#include "platform/media_type.h"

namespace orvanta::takeout {

namespace {

// The number of UTF-8 code points (bytes that do not continue a sequence).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first n code points.
std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

// s without its last code point.
std::string_view withoutLastCodePoint(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  return s.substr(0, i == 0 ? 0 : i - 1);
}

bool isDecimalInteger(std::string_view s) {
  // from_chars takes a "-" but no "+", so the plus is stripped by hand; "+-3" must then be refused
  // explicitly, or it would parse as -3.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The last "." at a byte position above 1, or npos.
size_t lastDotAbove1(std::string_view s, size_t before = std::string_view::npos) {
  size_t at = s.rfind('.', before);
  return at != std::string_view::npos && at > 1 ? at : std::string_view::npos;
}

}  // namespace

std::string_view lastElement(std::string_view name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return name;
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view withoutExtension(std::string_view name) { return name.substr(0, name.size() - extension(name).size()); }

std::string getBaseName(std::string_view entryName) {
  std::string_view last = lastElement(entryName);
  return std::string(last.substr(0, last.find('.')));
}

std::pair<std::string, std::string> GetFileIndex(std::string_view name) {
  size_t open = name.rfind('(');
  size_t close = name.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {std::string(name), {}};
  std::string_view digits = name.substr(open + 1, close - open - 1);
  if (!isDecimalInteger(digits)) return {std::string(name), {}};
  std::string rest(name.substr(0, open));
  rest += name.substr(close + 1);
  return {std::move(rest), std::string(digits)};
}

bool matchFastTrack(std::string_view json, std::string_view media) { return withoutExtension(json) == media; }

bool matchNormal(std::string_view json, std::string_view media) {
  auto [s, jsonIndex] = GetFileIndex(json);
  auto [m, mediaIndex] = GetFileIndex(media);
  if (jsonIndex != mediaIndex) return false;
  // "x.jpg.supplemental-metadata.json" -> "x.jpg.json", "x.jpg.json" -> "x.json".
  if (size_t last = lastDotAbove1(s); last != std::string::npos) {
    // In "IMG_1.jpg.supplemental-metadata.json" the dots at 9 and 31 are found, and erasing 22
    // bytes from 9 leaves "IMG_1.jpg.json". last - 1 cannot underflow, because last is above 1.
    if (size_t earlier = lastDotAbove1(s, last - 1); earlier != std::string::npos) s.erase(earlier, last - earlier);
  }
  // j points into s, so it is taken only after the erase.
  std::string_view j = withoutExtension(s);
  if (j == m) return true;
  // The export cuts long names to 46 characters before adding ".json".
  std::string_view n = lastElement(m);
  // A name of at most 46 bytes cannot have more than 46 characters, so no cut has to be
  // considered.
  if (n.size() <= 46) return false;
  // This compares last elements only; the return below it compares the names with their folders.
  if (codePoints(n) > 46) return firstCodePoints(n, 46) == withoutExtension(lastElement(j));
  return withoutLastCodePoint(withoutExtension(m)) == j;
}

bool matchEditedName(std::string_view json, std::string_view media) {
  auto [s, jsonIndex] = GetFileIndex(json);
  auto [m, mediaIndex] = GetFileIndex(media);
  if (jsonIndex != mediaIndex) return false;
  std::string_view p = withoutExtension(s);
  if (size_t dot = lastDotAbove1(p); dot != std::string_view::npos) p = p.substr(0, dot);
  std::string_view compared = m;
  // A media extension still left on p goes from both sides, since "IMG_1-edited.jpg" does not
  // start with "IMG_1.jpg" but "IMG_1-edited" does start with "IMG_1".
  if (!extension(p).empty() && platform::MediaType(p) != -1) {
    p = withoutExtension(p);
    compared = withoutExtension(m);
  }
  return compared.starts_with(p);
}

bool matchForgottenDuplicates(std::string_view json, std::string_view media) {
  std::string_view a = withoutExtension(json);
  std::string_view b = withoutExtension(media);
  // The media name may be at most nine characters longer: "IMG" has 3, so up to 12 pass.
  return b.starts_with(a) && codePoints(b) < codePoints(a) + 10;
}

std::span<const Matcher> GetMatchers() {
  static constexpr Matcher kMatchers[] = {matchFastTrack, matchNormal, matchEditedName, matchForgottenDuplicates};
  return kMatchers;
}

}  // namespace orvanta::takeout
