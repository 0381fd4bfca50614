/*
 * Checks the list and map helpers on small inputs, with most of the weight on their edges: empty
 * lists, the first error, windows past the end, null values and overflow.
 */
#include "utils/collections.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace orvanta {
namespace {

TEST(CollectionsTest, Map) {
  const std::vector<int> in = {3, 1, 2};
  EXPECT_EQ(Map(in, [](int v) { return std::to_string(v * 2); }), (std::vector<std::string>{"6", "2", "4"}));
  EXPECT_TRUE(Map(std::vector<int>{}, [](int v) { return v; }).empty());
}

TEST(CollectionsTest, MapErrorStopsAtFirstError) {
  int visited = 0;
  auto half = [&](int v) -> Result<int> {
    visited++;
    if (v % 2 != 0) return Fail(Errorf("{} is odd", v));
    return v / 2;
  };
  EXPECT_EQ(MapError(std::vector<int>{2, 4}, half).value(), (std::vector<int>{1, 2}));
  visited = 0;
  // 2 passes and 3 fails, so 5 and 6 are never visited and the count stops at 2.
  auto got = MapError(std::vector<int>{2, 3, 5, 6}, half);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "3 is odd");
  EXPECT_EQ(visited, 2);
}

TEST(CollectionsTest, MapMapAndMapToSlice) {
  const std::map<std::string, std::string> readers = {{"orig", "abcd"}, {"250h", "ab"}};
  const auto sizes = MapMap(readers, [](const std::string& s) { return s.size(); });
  EXPECT_EQ(sizes, (std::map<std::string, size_t>{{"orig", 4}, {"250h", 2}}));
  // "250h" sorts before "orig", so its size 2 comes first although it was listed second.
  EXPECT_EQ(MapToSlice(sizes), (std::vector<size_t>{2, 4}));  // map order
}

TEST(CollectionsTest, Last) {
  EXPECT_EQ(Last(std::vector<int>{}), nullptr);
  const std::vector<int> v = {1, 2, 3};
  // The pointer must lead to the element in the list itself, not to a copy.
  EXPECT_EQ(Last(v), &v[2]);
}

TEST(CollectionsTest, SliceWindow) {
  const std::vector<int> v = {0, 1, 2, 3, 4};
  struct Case {
    size_t offset, size;
    std::vector<int> want;
  };
  // For {4, 3} only 5 - 4 = 1 element is left, so the window has one. With SIZE_MAX, offset + size
  // would overflow; the helper compares the size with the 4 elements left instead.
  const Case cases[] = {
      {0, 2, {0, 1}}, {3, 2, {3, 4}}, {4, 3, {4}}, {0, 9, {0, 1, 2, 3, 4}}, {5, 1, {}}, {7, 1, {}}, {2, 0, {}},
      {1, SIZE_MAX, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto got = SliceWindow(v, c.offset, c.size);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.want) << c.offset << "+" << c.size;
  }
}

struct Closable {
  int* closed;
  Error Close() {
    ++*closed;
    return Error("ignored");
  }
};

TEST(CollectionsTest, CloseAllMap) {
  int closed = 0;
  std::map<std::string, std::unique_ptr<Closable>> m;
  m["a"] = std::make_unique<Closable>(Closable{&closed});
  m["b"] = std::make_unique<Closable>(Closable{&closed});
  // A null value must be skipped, so the count is 2 and not 3.
  m["c"] = nullptr;
  CloseAllMap(m);
  EXPECT_EQ(closed, 2);
}

TEST(CollectionsTest, IntPow) {
  static_assert(IntPow(2, 10) == 1024);
  EXPECT_EQ(IntPow(3, 0), 1);
  // The multiplying loop does not run for a negative exponent, which leaves the initial 1.
  EXPECT_EQ(IntPow(5, -1), 1);
  EXPECT_EQ(IntPow(-2, 3), -8);
  EXPECT_EQ(IntPow(10, 18), 1'000'000'000'000'000'000);
  EXPECT_EQ(IntPow(2, 64), 0);  // wraps
}

}  // namespace
}  // namespace orvanta
