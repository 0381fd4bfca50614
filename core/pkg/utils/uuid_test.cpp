/*
 * Checks the form and distinctness of a hundred generated identifiers.
 */
#include "utils/uuid.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvanta {
namespace {

using ::testing::MatchesRegex;

TEST(UUIDTest, UUIDsAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = NewUUID();
    // The third group opens with the version, 4, and the fourth with the variant bits, 8 to b.
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvanta
