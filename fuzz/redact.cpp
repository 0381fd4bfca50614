// Redaction of log records. The input places a planted secret (the canary) in one of the forms
// that always count as secret, with any text before and after it and under any key; the canary
// must not survive in the value's redacted text nor in any line the logger writes.
#include <string>

#include "check.h"
#include "logging/redact.h"
#include "utils/slog.h"
#include "utils/slog_testing.h"

namespace {

using namespace orvanta;

constexpr std::string_view kCanary = "Zq9CanaryTok3n";

constexpr std::string_view kSensitiveKeys[] = {
    "password", "Api-Key", "x_api_key", "Pass Word", "AUTHORIZATION", "cryKey", "headers", "Args",
    "accessToken", "wrappedMainKey", "uploadUrls", "collection.key",
};

constexpr std::string_view kOtherKeys[] = {
    "message", "body", "url", "link", "param", "err", "location", "n", "k", "m", "id", "",
};

// The secret forms, each with the canary at the place of "{}"; a blank stands before each so
// that the text before cannot run into it.
constexpr std::string_view kForms[] = {
    " https://bucket.s3.example/o/p.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature={}",
    " https://bucket.s3.example/o?X-Amz-Credential={}%2F20260101%2Fauto%2Fs3%2Faws4_request&X-Amz-Date=1",
    " \"https://b.example/o?X-Amz-Date=1\\u0026X-Amz-Signature={}\"",
    " HTTPS://b.example/o?x-amz-security-token={}",
    " password={}",
    " {\"accessToken\":\"{}\"}",
    " Authorization: Bearer {}",
    " Cookie: session={}",
    " https://example.com/share#{}",
    " {\"i\":\"1\",\"k\":\"{}\"}",
    " {\"result\":[{\"i\":\"2\",\"n\":\"{}\"}]}",
    " [{\"i\":\"3\",\"m\":\"{}\"}]",
};

std::string withCanary(std::string_view form) {
  std::string out(form);
  out.replace(out.find("{}"), 2, kCanary);
  return out;
}

bool holdsCanary(std::string_view s) { return s.find(kCanary) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const uint8_t form = fuzz::TakeByte(in);
  const uint8_t keyPick = fuzz::TakeByte(in);
  const std::string_view before = fuzz::TakePart(in);
  const std::string_view after = in;
  // The canary in the input's own text is not a planted secret.
  if (holdsCanary(before) || holdsCanary(after)) return 0;

  std::string key;
  std::string value(before);
  bool messageHoldsSecret = true;
  if (form % (std::size(kForms) + 1) == 0) {
    // Any text under a sensitive key.
    key = kSensitiveKeys[keyPick % std::size(kSensitiveKeys)];
    value += kCanary;
    messageHoldsSecret = false;  // the same text as a message has no key to tell it apart
  } else {
    key = kOtherKeys[keyPick % std::size(kOtherKeys)];
    value += withCanary(kForms[form % (std::size(kForms) + 1) - 1]);
  }
  value += after;

  FUZZ_CHECK(!holdsCanary(logging::SanitizeLogValue(key, value)));
  const slog::Attr grouped = logging::SanitizeAttr(slog::Group("g", {slog::String(key, value)}));
  FUZZ_CHECK(!holdsCanary(grouped.value.GetGroup()[0].value.GetString()));

  // The logger's pipeline: message and attributes are redacted before any back end sees them.
  logging::InstallRedaction();
  slog_testing::Capture cap(slog::LevelDebug);
  cap.logger.Info(messageHoldsSecret ? std::string_view(value) : std::string_view("record"), slog::String(key, value),
                  slog::Group("g", {slog::String(key, value)}));
  for (const std::string& line : cap.Lines()) FUZZ_CHECK(!holdsCanary(line));
  return 0;
}
