#include "logging/redact.h"

#include <gtest/gtest.h>

#include "utils/slog_testing.h"

namespace orvanta::logging {
namespace {

TEST(RedactTest, SensitiveKeys) {
  const std::pair<std::string, bool> cases[] = {
      {"Api-Key", true},   {"x_api_key", true}, {"Pass Word", true},     {"AUTHORIZATION", true},
      {"qr", true},        {"collection.media-key", true}, {"Wrapped_Default_Collection_Key", true},
      {"set-cookie", true}, {"two factor", true}, {"password_reset_token", true},
      {"token", false},    {"keys", false},     {"barcode", false},      {"password2", false},
      {"args", false},     {"", false},         {"url", false},
      // Keys shorter than every sensitive key with their first letter are refused at once; a
      // leading separator or a longer spelling goes through the whole comparison.
      {"ke", false},       {"KEY", true},       {"_key", true},          {"-Q-R-", true},
      {"k_e_y", true},     {"pass", false},     {"n", false},            {"NewAuthToken", true},
      {"wrapped.default.collection.key", true}, {"wrappeddefaultcollectionkeys", false},
      {std::string("k\0ey", 4), false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsSensitiveLogKey(key), want) << key;
}

TEST(RedactTest, Values) {
  struct Case {
    std::string key, in, want;
  };
  const Case cases[] = {
      // Whole values under sensitive keys and under args/headers/header in any case.
      {"Api-Key", "k3y", "redacted"},
      {"Pass Word", "", "redacted"},
      {"ARGS", "[1 2 3]", "redacted"},
      {"headers", "map[Accept:json]", "redacted"},
      {"Header", "x", "redacted"},
      // The key pattern: value up to ",", "&", white space, "]" or "}"; JSON form with its quotes.
      {"message", "login with password=hunter2 ok", "login with password=redacted ok"},
      {"message", R"(body {"password":"hunter 2","user":"ann"})", R"(body {"password":redacted,"user":"ann"})"},
      {"message", "?code=123&state=x", "?code=redacted&state=x"},
      {"message", "two_factor: 123456", "two_factor: redacted"},
      {"message", "x-api-key=abc,next", "x-api-key=redacted,next"},
      {"message", "barcode=12345", "barcode=12345"},
      {"message", "media_key = abc}", "media_key = redacted}"},
      // The header pattern: spaces belong to the value.
      {"message", "request Authorization: Bearer abc.def, next", "request Authorization: redacted, next"},
      {"message", "map[Authorization:[Bearer x] Accept:[json]]", "map[Authorization:redacted] Accept:[json]]"},
      {"message", "Cookie: a=b; c=d", "Cookie: redacted"},
      {"message", "set cookie=abc", "set cookie=redacted"},
      // URL fragments.
      {"url", "https://a.example/share?x=1#key123", "https://a.example/share?x=1#redacted"},
      {"LINK", "ftp://a/b#c", "ftp://a/b#redacted"},
      {"param", "https://a/#", "https://a/#"},
      {"other", "see https://a/b#frag and (http://c/d#e)", "see https://a/b#redacted and (http://c/d#redacted)"},
      {"other", "ftp://a/b#c", "ftp://a/b#c"},
      {"url", "%zz#abc", "%zz#abc"},
      {"message", "no fragment", "no fragment"},
      // Web addresses under credential keys lose their whole query string.
      {"message", "upload urls=https://s3.example/b/o?X-Amz-Credential=AK%2F1&X-Amz-Signature=abc&X-Amz-Date=1 done",
       "upload urls=redacted done"},
      {"message", "urls: \"https://s3/a?sig=1&x=2\", n=1", "urls: redacted, n=1"},
      // JSON bodies are walked by key: arrays, nested objects, escaped quotes, truncated bodies.
      {"body", R"({"urls":["https://s3/a?sig=S1&x=2","https://s3/b?sig=S2"],"n":2})", R"({"urls":redacted,"n":2})"},
      {"body", R"({"user":{"email":"a@b.c","keys":{"mediaKey":"MK","label_key":{"k":"LK"}},"password":"p\"w"}})",
       R"({"user":{"email":"a@b.c","keys":{"mediaKey":redacted,"label_key":redacted},"password":redacted}})"},
      {"body", R"({"list":[{"access_token":"T1"},{"x":1})", R"({"list":[{"access_token":redacted},{"x":1})"},
      {"body", R"({"headers": {"Authorization": "Bearer t"}, "ok": true})", R"({"headers": redacted, "ok": true})"},
      {"body", "[1, 2, {\"note\": \"fine\"}]", "[1, 2, {\"note\": \"fine\"}]"},
      // A body cut short inside a value: the part of it before the cut goes too.
      {"body", R"({"result":[{"i":"1","k":"S0VZ"},{"i":"2","k":"U0VBTEVES0)", R"({"result":[{"i":"1","k":redacted},{"i":"2","k":redacted)"},
      {"body", R"({"n":"TkFNRQ==","note":"a)", R"({"n":redacted,"note":"a)"},
      {"body", R"({"keys":{"mediaKey":"MK","x":[1,)", R"({"keys":{"mediaKey":redacted,"x":[1,)"},
      {"body", R"({"user":{"password":{"old":"a","new":"b)", R"({"user":{"password":redacted)"},
      {"body", R"({"apiKey":)", R"({"apiKey":)"},
      {"body", R"(x {"k":"S0VZ" y)", R"(x {"k":"S0VZ" y)"},  // no JSON and not cut short
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLogValue(c.key, c.in), c.want) << c.key << ": " << c.in;
}

// A signed address loses its query wherever it stands and under any key; unsigned addresses keep
// theirs.
TEST(RedactTest, SignedAddressesLoseTheirQuery) {
  struct Case {
    std::string key, in, want;
  };
  const Case cases[] = {
      {"message", "GET https://b.s3.example/o.jpg?X-Amz-Algorithm=AWS4&X-Amz-Signature=SIG failed",
       "GET https://b.s3.example/o.jpg?redacted failed"},
      {"location", "https://b.s3.example/o?X-Amz-Credential=AK%2F1&X-Amz-Date=1",
       "https://b.s3.example/o?redacted"},
      {"link", "HTTP://b.example/o?x-amz-security-token=TOK#part", "HTTP://b.example/o?redacted#redacted"},
      {"message", "HTTP://b.example/o?x-amz-security-token=TOK", "HTTP://b.example/o?redacted"},
      {"url", "https://b.example/o?a=1&x-amz-signature=S#frag", "https://b.example/o?redacted#redacted"},
      {"body", R"({"uploadUrl":"https://b/o?X-Amz-Date=1&X-Amz-Signature=SIG","n":1})",
       R"({"uploadUrl":"https://b/o?redacted","n":1})"},
      {"body", R"({"u":"https://b/o?Signature=SIG"})", R"({"u":"https://b/o?redacted"})"},
      {"err", "see <https://c.example/x?Expires=1&Signature=SIG&Key-Pair-Id=K> now",
       "see <https://c.example/x?redacted> now"},
      {"message", "two: 'https://a/x?sig=1' and https://b/y?AWSAccessKeyId=A%3D",
       "two: 'https://a/x?redacted' and https://b/y?redacted"},
      {"message", "https://a/login?next=https://b/o?X-Goog-Signature=S", "https://a/login?redacted"},
      {"message", "https://b/o?x-amz-signature%3DSIG", "https://b/o?redacted"},
      // Not signing parameters, or not in the query.
      {"message", "https://a.example/search?q=signature&page=2", "https://a.example/search?q=signature&page=2"},
      {"message", "https://a.example/p?mysig=1&designature=2", "https://a.example/p?mysig=1&designature=2"},
      {"message", "https://a.example/X-Amz-Signature=1/p", "https://a.example/X-Amz-Signature=1/p"},
      {"message", "ftp://a.example/o?X-Amz-Signature=S", "ftp://a.example/o?X-Amz-Signature=S"},
      {"message", "https://a.example/#?X-Amz-Signature=S", "https://a.example/#redacted"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLogValue(c.key, c.in), c.want) << c.key << ": " << c.in;
}

// Synced records carry sealed keys and encrypted texts under one or two letters; a text under
// those letters in a JSON object is redacted, other values and other keys stay.
TEST(RedactTest, SealedMaterialUnderShortKeys) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"result":[{"i":"1","m":"TUVUQQ==","k":"S0VZ","by":"7"}],"hasNext":false})",
       R"({"result":[{"i":"1","m":redacted,"k":redacted,"by":"7"}],"hasNext":false})"},
      {R"({"result":[{"i":"3","n":"TkFNRQ==","k":"S0VZ","cover":"4","p":1}]})",
       R"({"result":[{"i":"3","n":redacted,"k":redacted,"cover":"4","p":1}]})"},
      {R"([{"i":"1","k":"","ci":"2","ck":"Q0s="},{"i":"5","l":"TEFC","K":"eA=="}])",
       R"([{"i":"1","k":redacted,"ci":"2","ck":redacted},{"i":"5","l":redacted,"K":redacted}])"},
      // Numbers, lists and longer keys stay.
      {R"({"n":2,"m":[1],"kk":"x","name":"holiday","i":"1","v":3})", R"({"n":2,"m":[1],"kk":"x","name":"holiday","i":"1","v":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeLogValue("body", c.in), c.want) << c.in;
  // As attribute keys the letters are not secret.
  EXPECT_EQ(SanitizeLogValue("k", "abc"), "abc");
  EXPECT_EQ(SanitizeLogValue("n", "12"), "12");
}

TEST(RedactTest, AttributesBecomeRedactedText) {
  const slog::Attr in = slog::Group(
      "req", slog::Int("code", 123456), slog::Int("n", 5), slog::String("url", "https://a/b#c"),
      slog::Group("auth", slog::String("secret", "s"), slog::Err(Error("bad password=hunter2"))));
  slog::Attr out = SanitizeAttr(in);
  EXPECT_EQ(out.Key(), "req");
  ASSERT_EQ(out.value.GetKind(), slog::Kind::Group);
  EXPECT_EQ(out.value.ToText(), "[code=redacted n=5 url=https://a/b#redacted auth=[secret=redacted err=bad password=redacted]]");
  EXPECT_EQ(out.value.GetGroup()[1].value.GetKind(), slog::Kind::String);
}

// The pipeline looks for the characters that can start a secret 16, 8 or 4 bytes at a time:
// one at any place in texts of any length is found.
TEST(RedactTest, PipelineFindsSecretsAtEveryPlace) {
  InstallRedaction();
  const slog::Redactor* redactor = slog::GetRedactor();
  ASSERT_NE(redactor, nullptr);
  for (size_t before = 0; before < 40; before++) {
    for (size_t after = 0; after < 3; after++) {
      const std::string text = std::string(before, 'a') + (before > 0 ? " " : "") + "code=1" + std::string(after, ' ');
      const std::string want = std::string(before, 'a') + (before > 0 ? " " : "") + "code=redacted" + std::string(after, ' ');
      SCOPED_TRACE(text);
      auto message = redactor->RedactMessage(text);
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(*message, want);
      auto attr = redactor->RedactAttr(slog::String("detail", text));
      ASSERT_TRUE(attr.has_value());
      EXPECT_EQ(attr->value.GetString(), want);
    }
    // A fragment mark as the last byte, under a key that redacts a whole address's fragment.
    const std::string address = "h://" + std::string(before, 'b') + "#x";
    auto attr = redactor->RedactAttr(slog::String("url", address));
    ASSERT_TRUE(attr.has_value()) << address;
    EXPECT_EQ(attr->value.GetString(), "h://" + std::string(before, 'b') + "#redacted");
    const std::string plain(before, 'c');
    EXPECT_FALSE(redactor->RedactMessage(plain).has_value()) << plain;
    EXPECT_FALSE(redactor->RedactAttr(slog::String("detail", plain)).has_value()) << plain;
  }
}

// Every logger of the process redacts once redaction is installed, whatever its back end.
TEST(RedactTest, PipelineRedactsEveryBackEnd) {
  InstallRedaction();
  slog_testing::Capture cap;
  slog::Logger log = cap.logger.With(slog::String("api_key", "K3Y"), slog::Int("code", 42));
  log.Warn("retry with password=hunter2",
           slog::String("detail", "upload urls=https://s3/o?X-Amz-Credential=CRED&X-Amz-Signature=SIG&n=1"),
           slog::String("body", R"({"user":{"keys":{"media_key":"MK"},"password":"p\"w"},"urls":["https://s3/x?s=SIG2"]})"),
           slog::Err(Error("login failed: Authorization: Bearer TOK")), slog::Int("n", 7));
  auto tails = cap.Tails();
  ASSERT_EQ(tails.size(), 1u);
  EXPECT_EQ(tails[0],
            "level=WARN msg=\"retry with password=redacted\" api_key=redacted code=redacted "
            "detail=\"upload urls=redacted\" "
            "body=\"{\\\"user\\\":{\\\"keys\\\":{\\\"media_key\\\":redacted},\\\"password\\\":redacted},"
            "\\\"urls\\\":redacted}\" err=\"login failed: Authorization: redacted\" n=7\n");
}

}  // namespace
}  // namespace orvanta::logging
