/*
 * Checks the key derivation and login records and decides whether a text is exactly one mail
 * address. The Validate methods return the first rule broken, or an empty Error. The two that take
 * an e-mail rely on IsMailAddress, which runs a one-use recursive descent parser. Its productions
 * share a single cursor that moves forward as they match, and ParseSingle alone moves it back.
 */
#include "api/account.h"

#include <cctype>
#include <string_view>

namespace orvanta::api {

// ---- validation ------------------------------------------------------------------------------

Error KdfSettings::Validate() const {
  if (Algorithm != kKdfAlgorithm) return Error("invalid kdf algorithm");
  if (Iterations == 0) return Error("invalid kdf iterations");
  return {};
}

Error KdfRequest::Validate() const {
  if (Email.empty()) return Error("email is required");
  if (!IsMailAddress(Email)) return Error("email is invalid");
  return {};
}

Error LoginRequest::Validate() const {
  if (!IsMailAddress(Email)) return Error("email is invalid");
  // Counts bytes of the encoded text: the Base64 of 32 bytes is 44 characters, well inside the
  // limit.
  if (AuthToken.empty() || AuthToken.size() > 100) return Error("invalid auth token");
  return {};
}

// ---- mail addresses --------------------------------------------------------------------------

namespace {

// A cursor over an address text with the productions of RFC 5322 section 3.4.
class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  // address = mailbox / [display-name] "<" mailbox ">", alone in the text.
  bool ParseSingle() {
    skipSpace();
    size_t start = i_;
    if (!addrSpec() || !atEnd()) {
      i_ = start;
      if (peek() != '<' && !phrase()) return false;
      skipSpace();
      if (!take('<') || !addrSpec() || !take('>')) return false;
    }
    return atEnd();
  }

 private:
  static bool IsAtext(unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
  }

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }

  // One atom; with dots, a dot-atom (no leading, trailing or doubled dot).
  bool atom(bool dots) {
    size_t start = i_;
    // Starting as true rejects a leading dot; "a..b" fails at the second dot and "a." at the final
    // test.
    bool lastDot = true;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (dots && c == '.') {
        if (lastDot) return false;
        lastDot = true;
      } else if (IsAtext(c)) {
        lastDot = false;
      } else {
        break;
      }
      ++i_;
    }
    return i_ > start && !lastDot;
  }

  bool quotedString() {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c == '\\') {
        // A backslash needs a character after it, so a text ending in one is refused.
        if (i_ >= s_.size()) return false;
        auto q = static_cast<unsigned char>(s_[i_++]);
        if (q < 0x20 && q != '\t') return false;
      } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return false;
      }
    }
    return false;
  }

  bool domainLiteral() {
    if (!take('[')) return false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == ']') return true;
      if (c < 0x21 || c > 0x7E || c == '[' || c == '\\') return false;
    }
    return false;
  }

  // local-part "@" domain
  bool addrSpec() {
    skipSpace();
    if (!(peek() == '"' ? quotedString() : atom(true))) return false;
    skipSpace();
    if (!take('@')) return false;
    skipSpace();
    return peek() == '[' ? domainLiteral() : atom(true);
  }

  // One or more words (atoms, dotted as in obsolete phrases, or quoted strings).
  bool phrase() {
    int words = 0;
    for (;;) {
      skipSpace();
      // A lone dot counts as a word: in "J. Berg" the atom stops at the dot, and the increment
      // both consumes it and yields true.
      if (peek() == '"' ? quotedString() : atom(false) || (peek() == '.' && ++i_)) {
        ++words;
      } else {
        return words > 0;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsMailAddress(std::string_view text) { return AddressParser(text).ParseSingle(); }

}  // namespace orvanta::api
