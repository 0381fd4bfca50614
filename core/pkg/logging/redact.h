// Removal of secrets from log records.
//
// A value is redacted by its key and its text:
//  - under a sensitive key (IsSensitiveLogKey) or "args", "headers", "header" (any case) the whole
//    value becomes "redacted";
//  - otherwise JSON objects and arrays in the text have every value under such a key, and every
//    text value under the short keys of synced records' sealed material ("k", "ck", "n", "m",
//    "l"), replaced by redacted; URL fragments become "#redacted" (under "url", "link" or "param"
//    for the whole text, else for every http(s) address in it); every http(s) address whose
//    query carries a signature or credential parameter (X-Amz-Signature, X-Amz-Credential,
//    X-Amz-Security-Token, Signature, sig, ...) has its whole query replaced, wherever it stands;
//    then credential headers ("Authorization: ...",
//    cookies) and credential keys ("password=...", "\"api_key\": \"...\"") have their values
//    replaced, a web address under such a key together with its whole query string.
//
// Everything here is thread-safe; the patterns are compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/slog.h"

namespace orvanta::logging {

inline constexpr std::string_view kRedacted = "redacted";

// True when the key, lower-cased and without "_", "-", "." and spaces, names a credential
// ("Api-Key", "x_api_key", "Pass Word", "AUTHORIZATION", ...).
bool IsSensitiveLogKey(std::string_view key);

// The text to log in place of `value` under `key`.
std::string SanitizeLogValue(std::string_view key, std::string_view value);

// Only the URL fragment step of SanitizeLogValue.
std::string SanitizeURLFragment(std::string_view key, std::string_view value);

// A group keeps its key and has its members redacted, recursively; any other attribute becomes a
// text attribute (owned) with the redacted text form of its value.
slog::Attr SanitizeAttr(const slog::Attr& attr);

// Installs the process-wide redactor of the structured logger (slog::SetRedactor), so that every
// record of every logger is redacted before any back end sees it. Idempotent; main and the tests'
// main call it (utils/process.h).
void InstallRedaction();

}  // namespace orvanta::logging
