#include "logging/redact.h"

#include <re2/re2.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "utils/text.h"

namespace orvanta::logging {

namespace {

constexpr std::array<std::string_view, 43> kSensitiveKeys = {
    "qr",           "2fa",          "key",           "code",           "totp",
    "urls",         "apikey",       "cookie",        "crykey",         "qrcode",
    "secret",       "mainkey",      "xapikey",       "crymeta",        "cryname",
    "labelkey",     "mediakey",     "password",      "crylabel",       "indexkey",
    "setcookie",    "twofactor",    "accesskey",     "authtoken",      "passphrase",
    "resettoken",   "uploadurls",   "accesstoken",   "crypassword",    "refreshtoken",
    "secondfactor", "supporttoken", "clientsecret",  "newauthtoken",   "authorization",
    "collectionkey", "wrappedmainkey", "wrappedmasterkey", "newwrappedmainkey", "collectionmediakey",
    "passwordresettoken", "defaultcollectionkey", "wrappeddefaultcollectionkey",
};

// The sensitive keys sorted by length, where each length starts, and which first bytes occur at
// each length: a lookup rejects most log keys after one bit test and otherwise compares the few
// keys of its length.
constexpr size_t kLongestSensitiveKey = 27;

struct sensitiveKeyIndex {
  // The length of the shortest key that starts with each byte (255: none). A log key shorter
  // than that, starting with that byte, normalises to nothing shorter and so names no
  // sensitive key: the usual keys ("name", "path", "size", "error") are settled at once.
  std::array<uint8_t, 256> shortestFrom{};
  std::array<std::string_view, kSensitiveKeys.size()> keys{};
  std::array<size_t, kLongestSensitiveKey + 2> start{};  // keys of length n: [start[n], start[n + 1])
  std::array<std::array<uint64_t, 4>, kLongestSensitiveKey + 1> firstBytes{};
};

constexpr sensitiveKeyIndex kKeyIndex = [] {
  sensitiveKeyIndex x;
  x.keys = kSensitiveKeys;
  std::sort(x.keys.begin(), x.keys.end(), [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
  for (size_t n = 0, i = 0; n <= kLongestSensitiveKey + 1; n++) {
    while (i < x.keys.size() && x.keys[i].size() < n) i++;
    x.start[n] = i;
  }
  x.shortestFrom.fill(255);
  for (std::string_view k : x.keys) {
    if (k.size() > kLongestSensitiveKey) throw std::logic_error("sensitive key longer than the index");
    uint8_t& shortest = x.shortestFrom[static_cast<unsigned char>(k[0])];
    shortest = std::min(shortest, static_cast<uint8_t>(k.size()));
    auto c = static_cast<unsigned char>(k[0]);
    x.firstBytes[k.size()][c >> 6] |= uint64_t{1} << (c & 63);
  }
  return x;
}();

// Keys whose values are always redacted whole.
bool isRedactedKey(std::string_view key) {
  if (IsSensitiveLogKey(key)) return true;
  switch (key.size()) {
    case 4: return EqualFoldAscii(key, "args");
    case 6: return EqualFoldAscii(key, "header");
    case 7: return EqualFoldAscii(key, "headers");
    default: return false;
  }
}

// The short keys under which synced records carry sealed keys and encrypted names, metadata and
// labels ("k", "ck", "n", "m", "l"). Only a text value under them in a JSON object is redacted:
// the same letters as log attributes or with numbers stay.
bool isSealedShortKey(std::string_view key) {
  return EqualFoldAscii(key, "k") || EqualFoldAscii(key, "ck") || EqualFoldAscii(key, "n") || EqualFoldAscii(key, "m") ||
         EqualFoldAscii(key, "l");
}

// ---- patterns ----

#define WS "[ \\t\\n\\f\\r]"
#define SEP "[_\\-" " \\t\\n\\f\\r" "]?"
#define LEAD "(^|[{,\\[?&" " \\t\\n\\f\\r" "])"

struct patterns {
  RE2 header{"(?i)" LEAD "(\"?(?:authorization|cookie|set" SEP "cookie)\"?)(" WS "*[:=]" WS "*)(\"[^\"]*\"|[^,\\]}]+)"};
  RE2 key{"(?i)" LEAD
          "(\"?(?:password|passphrase|totp|2fa|two" SEP "factor|twofactor|second" SEP "factor|code|api" SEP
          "key|x" SEP "api" SEP "key|auth" SEP "token|new" SEP "auth" SEP "token|access" SEP "token|refresh" SEP
          "token|support" SEP "token|reset" SEP "token|password" SEP "reset" SEP "token|client" SEP
          "secret|secret|access" SEP "key|cry" SEP "key|cry" SEP "password|cry" SEP "meta|cry" SEP "name|cry" SEP
          "label|wrapped" SEP "main" SEP "key|new" SEP "wrapped" SEP "main" SEP "key|wrapped" SEP "default" SEP
          "collection" SEP "key|wrapped" SEP "master" SEP "key|media" SEP "key|collection" SEP "key|collection" SEP
          "media" SEP "key|default" SEP "collection" SEP "key|main" SEP "key|label" SEP "key|index" SEP
          "key|upload" SEP "urls|urls)\"?)(" WS "*[:=]" WS "*)(\"[^\"]*\"|[^,&\\]} \\t\\n\\f\\r]+)"};
  RE2 urlFragment{"(?i)(https?://[^ \\t\\n\\f\\r\"'<>#]+)#([^ \\t\\n\\f\\r\"'<>)\\]}]+)"};
};

#undef WS
#undef SEP
#undef LEAD

const patterns& compiled() {
  static const patterns p;
  return p;
}

bool isWebAddress(std::string_view v) {
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  return (v.size() >= 7 && EqualFoldAscii(v.substr(0, 7), "http://")) ||
         (v.size() >= 8 && EqualFoldAscii(v.substr(0, 8), "https://"));
}

// Where a web address that starts before `pos` ends: at white space, a quote, "<", ">", ",", "]"
// or "}".
size_t webAddressEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
        c == '>' || c == ',' || c == ']' || c == '}') {
      break;
    }
    pos++;
  }
  return pos;
}

// Replaces every match by groups 1 to 3 and "redacted". With extendAddresses, an unquoted web
// address in the value is replaced up to its end, query string included.
std::string replaceCredentials(const RE2& re, std::string_view text, bool extendAddresses) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece g[5];
  size_t pos = 0;
  bool any = false;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, g, 5)) {
    size_t start = size_t(g[0].data() - text.data());
    size_t end = start + g[0].size();
    if (extendAddresses && isWebAddress(std::string_view(g[4].data(), g[4].size())) && g[4][0] != '"') {
      end = webAddressEnd(text, end);
    }
    out.append(text.substr(pos, start - pos));
    for (int i = 1; i <= 3; i++) out.append(g[i].data(), g[i].size());
    out += kRedacted;
    pos = end;
    any = true;
  }
  if (!any) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

// ---- JSON ----

// Finds the values under redacted keys in one JSON value, without changing anything else.
class jsonScanner {
 public:
  jsonScanner(std::string_view s, size_t pos) : s_(s), pos_(pos) {}

  bool Value() {
    if (++depth_ > 64) return false;
    ws();
    if (pos_ >= s_.size()) return false;
    bool ok;
    switch (s_[pos_]) {
      case '{': ok = object(); break;
      case '[': ok = array(); break;
      case '"': ok = string(nullptr); break;
      default: ok = literal(); break;
    }
    depth_--;
    return ok;
  }
  size_t Pos() const { return pos_; }
  // After a failed Value: the text ended inside the value (a body cut short), as opposed to
  // text that is no JSON.
  bool CutShort() const { return pos_ >= s_.size(); }
  const std::vector<std::pair<size_t, size_t>>& Spans() const { return spans_; }

 private:
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }
  bool eat(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  bool object() {
    pos_++;
    if (eat('}')) return true;
    do {
      ws();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(&key) || !eat(':')) return false;
      ws();
      size_t start = pos_;
      const bool text = pos_ < s_.size() && s_[pos_] == '"';
      const bool redacted = isRedactedKey(key) || (text && isSealedShortKey(key));
      if (!Value()) {
        // A value cut short by the end of the text: what there is of it goes.
        if (redacted && CutShort() && start < s_.size()) spans_.emplace_back(start, s_.size());
        return false;
      }
      if (redacted) spans_.emplace_back(start, pos_);
    } while (eat(','));
    return eat('}');
  }
  bool array() {
    pos_++;
    if (eat(']')) return true;
    do {
      if (!Value()) return false;
    } while (eat(','));
    return eat(']');
  }
  bool string(std::string* out) {
    pos_++;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': if (out) *out += e; break;
        case 'b': case 'f': case 'n': case 'r': case 't': if (out) *out += ' '; break;
        case 'u':
          for (int i = 0; i < 4; i++, pos_++) {
            if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
          }
          if (out) *out += '?';
          break;
        default: return false;
      }
    }
    return false;
  }
  bool literal() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return true;
      }
    }
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') pos_++;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
      return pos_ > from;
    };
    if (!digits()) return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return false;
    }
    return pos_ > start;
  }

  std::string_view s_;
  size_t pos_;
  int depth_ = 0;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// Replaces the values under redacted keys of every JSON object or array in the text. A body cut
// short is walked as far as it goes: values under redacted keys are replaced up to the end of
// the text, also the one the cut went through.
std::string redactJSON(std::string_view text) {
  std::string out;
  size_t copied = 0;
  bool changed = false;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '{' && text[i] != '[') continue;
    jsonScanner sc(text, i);
    const bool whole = sc.Value();
    if (!whole && !sc.CutShort()) continue;
    // A span holds the spans found inside it; only the outermost are replaced.
    std::vector<std::pair<size_t, size_t>> spans(sc.Spans().begin(), sc.Spans().end());
    std::sort(spans.begin(), spans.end());
    for (const auto& [start, end] : spans) {
      if (start < copied) continue;
      changed = true;
      out.append(text.substr(copied, start - copied));
      out += kRedacted;
      copied = end;
    }
    if (!whole) break;  // the value ran to the end of the text
    i = sc.Pos() - 1;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// ---- signed addresses ----

// Query parameters that make an address a credential: presigned object storage addresses and
// shared access signatures.
constexpr std::string_view kSigningParams[] = {
    "x-amz-signature", "x-amz-credential", "x-amz-security-token", "x-goog-signature",
    "x-goog-credential", "signature",      "awsaccesskeyid",       "sig",
};

bool startsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && EqualFoldAscii(s.substr(at, prefix.size()), prefix);
}

// Whether a parameter starts at `at` of the query: at its start, after "&", ";" or "?" (an
// address nested in the query), or after
// "\u0026", the JSON escape some encoders write for "&".
bool paramStartsAt(std::string_view query, size_t at) {
  if (at == 0) return true;
  if (query[at - 1] == '&' || query[at - 1] == ';' || query[at - 1] == '?') return true;
  return at >= 6 && EqualFoldAscii(query.substr(at - 6, 6), "\\u0026");
}

bool isSigningQuery(std::string_view query) {
  for (size_t i = 0; i < query.size(); i++) {
    if (!paramStartsAt(query, i)) continue;
    for (std::string_view name : kSigningParams) {
      if (startsWithFold(query, i, name) && i + name.size() < query.size() &&
          (query[i + name.size()] == '=' || startsWithFold(query, i + name.size(), "%3d"))) {
        return true;
      }
    }
  }
  return false;
}

// Where a web address that starts at `pos` ends: at white space, a quote, "<" or ">" (a
// backslash that escapes the closing quote stays outside).
size_t addressEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
        c == '>') {
      break;
    }
    pos++;
  }
  if (pos < text.size() && text[pos] == '"' && text[pos - 1] == '\\') pos--;
  return pos;
}

// Every http(s) address whose query carries a signature or a credential keeps everything but
// its query: "https://host/path?redacted", a fragment after it included.
std::string redactSignedQueries(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); i++) {
    size_t schemeEnd;
    if (startsWithFold(text, i, "https://")) {
      schemeEnd = i + 8;
    } else if (startsWithFold(text, i, "http://")) {
      schemeEnd = i + 7;
    } else {
      continue;
    }
    const size_t end = addressEnd(text, schemeEnd);
    const std::string_view address = text.substr(i, end - i);
    const size_t q = address.find('?');
    const size_t queryEnd = std::min(address.find('#', q == std::string_view::npos ? 0 : q), address.size());
    if (q != std::string_view::npos && q < queryEnd && isSigningQuery(address.substr(q + 1, queryEnd - q - 1))) {
      out.append(text.substr(copied, i + q + 1 - copied));
      out += kRedacted;
      copied = i + queryEnd;
    }
    i = end > i ? end - 1 : i;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// ---- URL fragments ----

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether the text reads as a URL: no control characters, valid percent escapes, a scheme that is
// not empty, and a host without white space.
bool parsesAsURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  std::string_view beforeFragment = s.substr(0, s.find('#'));
  size_t colon = beforeFragment.find(':');
  size_t slash = beforeFragment.find('/');
  if (colon == 0) return false;  // missing scheme
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view rest = beforeFragment.substr(colon + 1);
    if (rest.starts_with("//")) {
      std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
      if (authority.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) return false;
    }
  }
  return true;
}

// Every step needs one of these characters to change anything: "#", ":", "=", "{" or "[". Called
// for every text of every log record, so it looks at 16 bytes at a time where it can.
constexpr auto kSecretMark = [] {
  std::array<bool, 256> t{};
  for (char c : {'#', ':', '=', '{', '['}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

#ifdef __SSE2__
bool anySecretMark(__m128i x) {
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('#')), _mm_cmpeq_epi8(x, _mm_set1_epi8(':'))),
                             _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('=')),
                                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('{'))),
                                          _mm_cmpeq_epi8(x, _mm_set1_epi8('['))));
  return _mm_movemask_epi8(hit) != 0;
}

bool mayHoldSecret(std::string_view v) {
  const char* p = v.data();
  const size_t n = v.size();
  if (n < 16) {
    // Two overlapping loads of 8 (or 4) bytes cover the text; bytes seen twice do no harm.
    if (n >= 8) {
      __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
      return anySecretMark(_mm_unpacklo_epi64(lo, hi));
    }
    if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      // The upper lanes hold zeros, which are no marks.
      return anySecretMark(_mm_set_epi32(0, 0, static_cast<int>(hi), static_cast<int>(lo)));
    }
    for (size_t i = 0; i < n; i++) {
      if (kSecretMark[static_cast<unsigned char>(p[i])]) return true;
    }
    return false;
  }
  for (size_t i = 0; i + 16 <= n; i += 16) {
    if (anySecretMark(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
  }
  // The last 16 bytes, overlapping what was seen.
  return anySecretMark(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
}
#else
bool mayHoldSecret(std::string_view v) {
  for (char c : v) {
    if (kSecretMark[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}
#endif

}  // namespace

bool IsSensitiveLogKey(std::string_view key) {
  // Each byte's normalised form: lower case, or 0 for the separators that are left out.
  static constexpr auto kNormal = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; c++) t[c] = LowerAscii(char(c));
    for (char c : {'_', '-', '.', ' '}) t[static_cast<unsigned char>(c)] = 0;
    return t;
  }();
  if (key.empty()) return false;
  const char lead = kNormal[static_cast<unsigned char>(key[0])];
  if (lead != 0 && key.size() < kKeyIndex.shortestFrom[static_cast<unsigned char>(lead)]) return false;
  char norm[kLongestSensitiveKey];
  size_t n = 0;
  for (char c : key) {
    char k = kNormal[static_cast<unsigned char>(c)];
    if (k == 0 && c != 0) continue;
    if (n == sizeof norm) return false;
    norm[n++] = k;
  }
  if (n == 0) return false;
  auto first = static_cast<unsigned char>(norm[0]);
  if ((kKeyIndex.firstBytes[n][first >> 6] >> (first & 63) & 1) == 0) return false;
  for (size_t i = kKeyIndex.start[n]; i < kKeyIndex.start[n + 1]; i++) {
    if (kKeyIndex.keys[i][0] == norm[0] && std::memcmp(kKeyIndex.keys[i].data(), norm, n) == 0) return true;
  }
  return false;
}

std::string SanitizeURLFragment(std::string_view key, std::string_view value) {
  size_t hash = value.find('#');
  if (hash == std::string_view::npos) return std::string(value);
  if ((EqualFoldAscii(key, "url") || EqualFoldAscii(key, "link") || EqualFoldAscii(key, "param")) && hash + 1 < value.size() &&
      parsesAsURL(value)) {
    return std::string(value.substr(0, hash + 1)) + std::string(kRedacted);
  }
  std::string out(value);
  RE2::GlobalReplace(&out, compiled().urlFragment, "\\1#redacted");
  return out;
}

std::string SanitizeLogValue(std::string_view key, std::string_view value) {
  if (isRedactedKey(key)) return std::string(kRedacted);
  if (!mayHoldSecret(value)) return std::string(value);
  std::string text = value.find_first_of("{[") == std::string_view::npos ? std::string(value) : redactJSON(value);
  text = SanitizeURLFragment(key, text);
  if (text.find_first_of(":=") == std::string::npos) return text;
  text = redactSignedQueries(text);
  text = replaceCredentials(compiled().header, text, false);
  return replaceCredentials(compiled().key, text, true);
}

slog::Attr SanitizeAttr(const slog::Attr& attr) {
  if (attr.value.GetKind() == slog::Kind::Group) {
    std::vector<slog::Attr> members;
    for (const slog::Attr& m : attr.value.GetGroup()) members.push_back(SanitizeAttr(m));
    return slog::Group(attr.key.Own(), std::move(members));
  }
  if (attr.value.GetKind() == slog::Kind::String) {
    return slog::String(attr.key.Own(), SanitizeLogValue(attr.Key(), attr.value.GetString()));
  }
  return slog::String(attr.key.Own(), SanitizeLogValue(attr.Key(), attr.value.ToText()));
}

namespace {

// The pipeline form: only what changes is copied. Numbers, booleans, durations and times cannot
// carry a secret, so only their key is checked.
std::optional<slog::Attr> redactIfNeeded(const slog::Attr& attr) {
  switch (attr.value.GetKind()) {
    case slog::Kind::Group: {
      std::span<const slog::Attr> members = attr.value.GetGroup();
      std::vector<slog::Attr> changed;
      for (size_t i = 0; i < members.size(); i++) {
        std::optional<slog::Attr> m = redactIfNeeded(members[i]);
        if (!m) continue;
        if (changed.empty()) changed.assign(members.begin(), members.end());
        changed[i] = std::move(*m);
      }
      if (changed.empty()) return std::nullopt;
      return slog::Group(attr.key, std::move(changed));
    }
    case slog::Kind::String:
    case slog::Kind::Error: {
      if (attr.value.GetKind() == slog::Kind::String && !isRedactedKey(attr.Key()) &&
          !mayHoldSecret(attr.value.GetString())) {
        return std::nullopt;
      }
      std::string text = attr.value.ToText();
      std::string clean = SanitizeLogValue(attr.Key(), text);
      if (clean == text) return std::nullopt;
      return slog::String(attr.key, std::move(clean));
    }
    default:
      if (isRedactedKey(attr.Key())) return slog::String(attr.key, std::string(kRedacted));
      return std::nullopt;
  }
}

class processRedactor final : public slog::Redactor {
 public:
  std::optional<std::string> RedactMessage(std::string_view message) const override {
    if (!mayHoldSecret(message)) return std::nullopt;
    std::string clean = SanitizeLogValue("message", message);
    if (clean == message) return std::nullopt;
    return clean;
  }
  std::optional<slog::Attr> RedactAttr(const slog::Attr& attr) const override { return redactIfNeeded(attr); }
};

}  // namespace

void InstallRedaction() {
  static const processRedactor redactor;
  (void)compiled();
  slog::SetRedactor(&redactor);
}

}  // namespace orvanta::logging
