/*
 * Checks the JSON codec in both directions: Marshal turns records into text, while Unmarshal, or
 * ParseFirstValue followed by Codec::Read, turns text back into records. Sample, Inner and Synced
 * are local records whose JsonFields functions tie keys to members, and the tests compare whole
 * texts, decoded members or exact error texts. The error cases cover wrong types, bad syntax,
 * excessive depth and the rule that input never shows up in a message. Tests share these types but
 * no values, so they can run in any order.
 */
#include "api/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/build_info_json.h"
#include "api/id_json.h"
#include "api/paging_json.h"
#include "utils/error_testing.h"

namespace orvanta::api {
namespace {

// Reduces a Result to its Error, so a test can check failures without naming the value type.
// Success gives a default Error, which tests as false, so ASSERT_TRUE(err) fails when a bad input
// was accepted.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// Nested in Sample::List, so an error inside it carries both record names, as in "Sample.list:
// Inner.n: ...".
struct Inner {
  int32_t N = 0;
};
inline auto JsonFields(std::type_identity<Inner>) { return json::Record("Inner", json::Field("n", &Inner::N)); }

// Holds one member for each kind of value under test, so a single record exercises integers,
// floats, bytes, times, optionals, lists and maps.
struct Sample {
  std::string Name;
  std::string name;  // a second field whose key differs from "Name" only in case
  int16_t Small = 0;
  uint64_t Big = 0;
  float Ratio = 0;
  double Real = 0;
  bool Flag = false;
  Bytes Data;
  ID Id;
  Time At;
  std::optional<std::string> Maybe;
  std::vector<Inner> List;
  std::map<std::string, bool> Flags;
  std::string Skipped;
};
// The order here matters twice: keys are written in it, and a key that matches only by case goes
// to the first candidate. Swapping "Name" and "name" would break both the expected text and the
// "NAME" lookup below.
inline auto JsonFields(std::type_identity<Sample>) {
  using S = Sample;
  return json::Record("Sample", json::Field("Name", &S::Name), json::Field("name", &S::name),
                      json::Field("small", &S::Small), json::Field("big", &S::Big), json::Field("ratio", &S::Ratio),
                      json::Field("real", &S::Real), json::Field("flag", &S::Flag), json::Field("data", &S::Data),
                      json::Field("id", &S::Id), json::Field("at", &S::At), json::Field("maybe", &S::Maybe),
                      json::Field("list", &S::List), json::Field("flags", &S::Flags),
                      json::OmitEmpty("skipped", &S::Skipped));
}

// Active is 0, so a record in that state is written without its status key.
enum class Status : int32_t { Active = 0, Deleted = 1 };

struct Synced : DefaultFields<Status> {
  std::string Title;
};
// The default fields come before "title" in the output, and the name "Synced" replaces that of the
// extended record.
inline auto JsonFields(std::type_identity<Synced>) {
  return json::Extend(DefaultFieldsJson<Status>(), "Synced", json::Field("title", &Synced::Title));
}

TEST(JsonTest, WritesTheServiceForms) {
  Sample s;
  s.Name = "a\xff";  // invalid UTF-8 becomes U+FFFD
  s.Small = -3;
  // The largest uint64, 2^64 - 1. A detour through double would round it to 2^64 and change the
  // digits.
  s.Big = 18446744073709551615u;
  // Must print as 1.3333334, the shortest text that reads back as the same float. Widened to
  // double first, it would print as 1.3333333730697632.
  s.Ratio = 4.0f / 3.0f;
  s.Real = 0.1;
  s.Flag = true;
  // Four bytes make one full base64 group and one padded group: 0, 1, 2 give "AAEC" and 253 gives
  // "/Q==".
  s.Data = {0, 1, 2, 253};
  s.Id = ID(42);
  // The last two arguments are nanoseconds and the offset in seconds: 500,000,000 is written as
  // ".5" and 7200 as "+02:00".
  s.At = Time::Date(2024, 5, 1, 10, 0, 0, 500'000'000, 7200);
  s.List = {{1}, {2}};
  // Given as b, a but expected as a, b, because std::map iterates in key order.
  s.Flags = {{"b", true}, {"a", false}};
  auto text = json::Marshal(s);
  ASSERT_OK(text);
  // Comparing the whole text also pins what is absent: the empty "skipped" is left out, while the
  // empty "name" is still written and the absent "maybe" becomes null.
  EXPECT_EQ(*text,
            "{\"Name\":\"a\uFFFD\",\"name\":\"\"," R"("small":-3,"big":18446744073709551615,"ratio":1.3333334,"real":0.1,)"
            R"("flag":true,"data":"AAEC/Q==","id":"42","at":"2024-05-01T10:00:00.5+02:00","maybe":null,)"
            R"("list":[{"n":1},{"n":2}],"flags":{"a":false,"b":true}})");

  s.Skipped = "x";
  s.Maybe = "m";
  text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("maybe":"m")"), std::string::npos);
  EXPECT_NE(text->find(R"("skipped":"x")"), std::string::npos);
}

TEST(JsonTest, WritesNumbersInTheirShortestForm) {
  struct Case {
    float ratio;
    double real;
    const char* want;
  };
  // Whole numbers carry no ".0", and 1e15 is written out in digits. Each wanted text ends in a
  // comma, so "real":-2 cannot match the start of a longer number.
  const Case cases[] = {
      {0.0f, 0.0, R"("ratio":0,"real":0,)"},
      {1.0f, -2.0, R"("ratio":1,"real":-2,)"},
      {1.5f, 1e15, R"("ratio":1.5,"real":1000000000000000,)"},
      {0.1f, 0.25, R"("ratio":0.1,"real":0.25,)"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.Ratio = c.ratio;
    s.Real = c.real;
    auto text = json::Marshal(s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.want), std::string::npos) << *text;
  }
}

// JSON has no notation for NaN or infinity, so Marshal has to fail rather than emit text that no
// parser accepts.
TEST(JsonTest, RefusesNonFiniteNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  for (auto c : {Case{std::nan(""), "json: unsupported value: NaN"},
                 Case{std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                 Case{-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    Sample s;
    s.Real = c.value;
    auto text = json::Marshal(s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), c.text);
    // Real goes back to a finite value so that the second failure can come only from the float
    // member. The cast keeps NaN and the infinities as they are.
    s.Real = 0;
    s.Ratio = static_cast<float>(c.value);
    EXPECT_FALSE(json::Marshal(s));
  }
}

TEST(JsonTest, DefaultFieldsSitBesideTheRecordsOwnAndAreLeftOutWhenZero) {
  Synced s;
  s.Title = "t";
  // Every default field is zero here, so only the record's own key is left.
  EXPECT_EQ(json::Marshal(s).value(), R"({"title":"t"})");
  s.Id = ID(7);
  s.UpdatedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
  s.Status = Status::Deleted;
  s.Version = 2;
  s.Format = 1;
  EXPECT_EQ(json::Marshal(s).value(), R"({"i":"7","u":"2024-01-02T03:04:05Z","s":1,"v":2,"f":1,"title":"t"})");

  Synced back;
  // The upper-case "I" must still find "i", also among the extended fields. The keys that are
  // absent, such as "v", are simply not set.
  auto backRead = json::Unmarshal<decltype(back)>(R"({"I":"9","s":1,"title":"x","u":"2024-01-02T03:04:05+01:00"})");
  ASSERT_OK(backRead);
  back = std::move(*backRead);
  EXPECT_EQ(back.Id, ID(9));
  EXPECT_EQ(back.Status, Status::Deleted);
  EXPECT_EQ(back.Title, "x");
  // 03:04:05 at +01:00 is 02:04:05 UTC. The instant and the offset are checked separately, because
  // a time converted to UTC would pass the first check and lose the 3600 seconds.
  EXPECT_EQ(back.UpdatedAt.Unix(), Time::Date(2024, 1, 2, 2, 4, 5, 0, 0).Unix());
  EXPECT_EQ(back.UpdatedAt.Offset(), 3600);
}

TEST(JsonTest, ReadsKeysWithoutRegardToCaseExactMatchFirst) {
  Sample s;
  // Besides the case rules, this input holds an unknown key with nested content, which must be
  // skipped without an error.
  auto sRead = json::Unmarshal<decltype(s)>(
      R"({"NAME":"upper","name":"exact","SMALL":5,"unknown":{"deep":[1,2]},"Data":"AAE=","ID":"-1","maybe":"x"})");
  ASSERT_OK(sRead);
  s = std::move(*sRead);
  EXPECT_EQ(s.Name, "upper");  // "NAME" matches no field exactly, so the first by case: "Name"
  EXPECT_EQ(s.name, "exact");
  EXPECT_EQ(s.Small, 5);
  EXPECT_EQ(s.Data, (Bytes{0, 1}));
  EXPECT_EQ(s.Id, ID(-1));
  EXPECT_EQ(s.Maybe, "x");

  // null leaves a value alone, but makes an optional absent and a list or bytes empty.
  auto nulls = json::ParseFirstValue(R"({"Name":null,"maybe":null,"list":null,"data":null,"at":null})");
  ASSERT_OK(nulls);
  // Reads into the existing s, whose members still hold the values from above. Unmarshal hands
  // back a new record, so it could not show that null leaves "upper" in place.
  ASSERT_OK(json::Codec<Sample>::Read(*nulls, s));
  EXPECT_EQ(s.Name, "upper");
  EXPECT_FALSE(s.Maybe);
  EXPECT_TRUE(s.List.empty());
  EXPECT_TRUE(s.Data.empty());
}

TEST(JsonTest, ReadsOneValueAndIgnoresWhatFollows) {
  Inner in;
  auto inRead = json::Unmarshal<decltype(in)>(R"( {"n":3} trailing {"n":4})");
  ASSERT_OK(inRead);
  in = std::move(*inRead);
  EXPECT_EQ(in.N, 3);
  // An empty or blank body gives ErrEOF and not a syntax error, so callers can tell "no answer"
  // from a malformed one.
  for (const char* empty : {"", "  \n\t"}) {
    Error err = errorOf(json::Unmarshal<decltype(in)>(empty));
    EXPECT_TRUE(Is(err, ErrEOF())) << err.Text();
  }
}

TEST(JsonTest, RefusesValuesOfTheWrongShape) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Several cases sit just past a limit: 40000 is above the int16 maximum of 32767, and
  // 9223372036854775808 is 2^63, one more than an int64 holds. "AAE" has three characters where
  // base64 needs groups of four. A null error asks only for some failure.
  const Case cases[] = {
      {R"({"small":"5"})", "Sample.small: json: cannot unmarshal string into value of type int16"},
      {R"({"small":40000})", "Sample.small: json: cannot unmarshal number into value of type int16"},
      {R"({"big":-1})", "Sample.big: json: cannot unmarshal number into value of type uint64"},
      {R"({"big":1.5})", "Sample.big: json: cannot unmarshal number into value of type uint64"},
      {R"({"ratio":1e300})", "Sample.ratio: json: number overflows float32"},
      {R"({"flag":1})", "Sample.flag: json: cannot unmarshal number into value of type bool"},
      {R"({"data":"AAE"})", "Sample.data: illegal base64 data at input byte 3"},
      {R"({"id":42})", "Sample.id: ID must be a quoted decimal, got number"},
      {R"({"id":[42]})", "Sample.id: ID must be a quoted decimal, got array"},
      {R"({"id":{"i":"42"}})", "Sample.id: ID must be a quoted decimal, got object"},
      {R"({"id":true})", "Sample.id: ID must be a quoted decimal, got bool"},
      {R"({"id":"4x"})", "Sample.id: ID: invalid syntax"},
      {R"({"id":"9223372036854775808"})", "Sample.id: ID: value out of range"},
      {R"({"at":"2024-13-01T00:00:00Z"})", "Sample.at: json: string is not an RFC 3339 time"},
      {R"({"list":[{"n":"1"}]})", "Sample.list: Inner.n: json: cannot unmarshal string into value of type int32"},
      {R"({"flags":{"a":"yes"}})", "Sample.flags: json: cannot unmarshal string into value of type bool"},
      {R"([1])", "json: cannot unmarshal array into value of type Sample"},
      {R"({"Name":"x")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Sample s;
    Error err = errorOf(json::Unmarshal<decltype(s)>(c.json));
    ASSERT_TRUE(err);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

// Names are composed from the inside out: a list adds "[]", an optional adds "*", and a map puts
// its key type in brackets before the value's name.
TEST(JsonTest, TypeNamesForPayloadErrors) {
  EXPECT_EQ(json::TypeName<Sample>(), "Sample");
  EXPECT_EQ(json::TypeName<std::vector<ID>>(), "[]ID");
  EXPECT_EQ((json::TypeName<std::map<std::string, std::optional<int64_t>>>()), "map[string]*int64");
}

// Answers are outside input: what a malformed one holds must not reach an error text (and from
// there a log line), wherever in the answer it stands.
TEST(JsonTest, ErrorsNeverQuoteTheInput) {
  const std::string canary = "topsecret-4f1d";
  const std::string c = canary;
  // The marker stands in turn as a string, a bare literal, a key, text after a complete value,
  // part of a number and part of a broken escape, so both parser errors and decoder errors are
  // covered.
  const std::string cases[] = {
      R"({"small":")" + c + R"("})",
      R"({"small":)" + c + "}",
      R"({"small":1)" + c + "}",
      R"({"flag":tru)" + c + "}",
      R"({"Name":")" + c,
      R"({"Name":")" + c + R"(\q"})",
      R"({"Name":")" + c + "\x01\"}",
      R"({")" + c + R"(" 1})",
      R"({)" + c + "}",
      c + R"({"Name":"x"})",
      R"([")" + c + R"(",)",
      R"({"id":")" + c + R"("})",
      R"({"id":"1)" + c + R"("})",
      R"({"id":{"key":")" + c + R"("}})",
      R"({"id":[")" + c + R"("]})",
      R"({"id":)" + c + "}",
      R"({"data":")" + c + R"("})",
      R"({"at":")" + c + R"("})",
      R"({"list":[{"n":")" + c + R"("}]})",
      R"({"flags":{")" + c + R"(":")" + c + R"("}})",
      R"({"big":-)" + c + "}",
      R"({"real":1e)" + c + "}",
      R"({"maybe":[")" + c + R"("]})",
      R"({"Name":"\u)" + c + R"("})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Sample s;
    Error err = errorOf(json::Unmarshal<decltype(s)>(text));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().find(canary), std::string::npos) << err.Text();
    // The shorter search also catches a message that quotes just the beginning of the marker,
    // which the search for the whole of it would miss.
    EXPECT_EQ(err.Text().find("topsecret"), std::string::npos) << err.Text();
  }
}

// A value nested past any record's needs is refused while it is parsed, so nothing later (the
// decoder, an error text, the destructor) walks it recursively.
TEST(JsonTest, RefusesDeepNestingInAnyField) {
  const size_t deep = 100'000;
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  // Builds 50,000 nested objects around the number 1. Objects get their own input because a depth
  // limit that counted only arrays would let them through.
  const std::string objects = [&] {
    std::string s;
    for (size_t i = 0; i < deep / 2; i++) s += R"({"a":)";
    s += "1";
    s += std::string(deep / 2, '}');
    return s;
  }();
  // The fields include scalars, a list, a map and an unknown key, all with the same expected
  // error. A decoder reaching the value first would report a type mismatch for "id" or "Name"
  // instead.
  for (const std::string field : {"id", "Name", "list", "flags", "unknown"}) {
    for (const std::string* value : {&arrays, &objects}) {
      SCOPED_TRACE(field);
      Sample s;
      Error err = errorOf(json::Unmarshal<decltype(s)>(R"({")" + field + R"(":)" + *value + "}"));
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "json: value nested deeper than 128 levels");
    }
  }
  // The same limit has to hold inside a record that is itself an element of a page's list.
  PageResult<Synced> page;
  Error err = errorOf(json::Unmarshal<decltype(page)>(R"({"result":[{"i":)" + arrays + "}]}"));
  EXPECT_EQ(err.Text(), "json: value nested deeper than 128 levels");
  // At the limit a document is read; one more level is refused.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::ParseFirstValue(nested(json::kMaxDepth)));
  auto tooDeep = json::ParseFirstValue(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().Text(), "json: value nested deeper than 128 levels");
}

TEST(JsonTest, SyntaxErrorsNameThePlace) {
  Sample s;
  // The text has 11 characters, so its missing end is reported at column 12.
  Error err = errorOf(json::Unmarshal<decltype(s)>(R"({"Name":"x")"));
  EXPECT_EQ(err.Text(),
            "json: parse error at line 1, column 12: syntax error while parsing object - unexpected end of input; "
            "expected '}'");
  // Columns restart after the newline. In the second line the closing brace is character 11, and
  // it is the point where "tru" stops being a possible literal.
  err = errorOf(json::Unmarshal<decltype(s)>("{\n\"Name\":tru}"));
  EXPECT_EQ(err.Text(), "json: parse error at line 2, column 11: syntax error while parsing value - invalid literal");
}

TEST(JsonTest, BuildInfoKeys) {
  const BuildInfo b{"1a2b3c4", "2026-01-02", "1.6.4", "12.2.0", "linux", "amd64"};
  auto text = json::Marshal(b);
  ASSERT_OK(text);
  // Both sides are parsed before comparing, so key order and white space do not matter, only keys
  // and values.
  EXPECT_EQ(nlohmann::json::parse(*text),
            nlohmann::json::parse(R"({"commit":"1a2b3c4","buildTime":"2026-01-02","version":"1.6.4",
      "toolchainVersion":"12.2.0","operatingSystem":"linux","architecture":"amd64"})"));
}

}  // namespace
}  // namespace orvanta::api
