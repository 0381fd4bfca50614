#include "utils/file_name.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(FileNameTest, SanitizeFileName) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a/b/c.jpg", "c.jpg"},
      {"a/b/", "b"},
      {"a\\b\\\\", "b"},
      {"a/..\\b", "b"},
      {"C:\\Users\\me\\IMG.JPG", "IMG.JPG"},
      {"C:foo.jpg", "foo.jpg"},
      {"C:", "unnamed"},
      {"C:\\", "unnamed"},
      {"\\\\server\\share\\x.txt", "x.txt"},
      {"//server/share", "unnamed"},
      {"../../etc/passwd", "passwd"},
      {"dir/..", "unnamed"},
      {"..", "unnamed"},
      {".", "unnamed"},
      {"/", "unnamed"},
      {"\\", "unnamed"},
      {"", "unnamed"},
      {"...", "..."},
      {"über café.heic", "über café.heic"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvanta
