/*
 * Checks where an address is cut, from full URLs to bare paths and empty text.
 */
#include "utils/url.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(UrlTest, AddressWithoutQuery) {
  struct Case {
    std::string in, want;
  };
  // The first mark of either kind decides: "#f?x=1" goes as a whole, and a second "?" changes
  // nothing.
  const Case cases[] = {
      {"https://h/p?x=1#f", "https://h/p"},
      {"https://h/p#f?x=1", "https://h/p"},
      {"https://bucket.s3.example/o/1?X-Amz-Signature=abc&X-Amz-Expires=60", "https://bucket.s3.example/o/1"},
      {"https://h/p?a=b?c", "https://h/p"},
      {"https://h/p?", "https://h/p"},
      {"https://h/p", "https://h/p"},
      {"/api/v1/media?limit=10", "/api/v1/media"},
      {"?x=1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressWithoutQuery(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvanta
