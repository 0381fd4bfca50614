/*
 * Table tests for the three path helpers, where each row pairs an input with the exact string
 * expected and a mismatch prints the input. The tables share nothing, so a row can be added to one
 * without touching the others. In the first table the expected name is also fed back in, which
 * ties each row to the rule that cleaning twice gives the same as cleaning once.
 */
#include "utils/file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

using namespace std::string_literals;

TEST(FileNameTest, SanitizeFileName) {
  struct Case {
    // Strings and not char pointers, because some rows hold NUL bytes: with the s suffix
    // "..\0x.jpg" keeps its full length, while a plain literal would end at the first NUL.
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
      {"/xdir/IMG_0/x:x", "x"},
      {"x:x", "x"},
      {"a/b:c:d.jpg", "d.jpg"},
      {"a/c:..", "unnamed"},
      {"a/c:", "unnamed"},
      {"dir/1:2.jpg", "1:2.jpg"},
      {"dir/IMG 12:30.jpg", "IMG 12:30.jpg"},
      // The system reads a name only up to a NUL byte: what follows must not hide a ".." before it.
      {"..\0x.jpg"s, "unnamed"},
      {"a/.\0\0"s, "unnamed"},
      {"IMG_1.jpg\0/../x"s, "IMG_1.jpg"},
      {"\0"s, "unnamed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
    // A clean name stays as it is when cleaned again.
    EXPECT_EQ(SanitizeFileName(c.want), c.want) << c.in;
  }
}

TEST(FileNameTest, LowerExtension) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {{"/p/IMG_1.JPG", "jpg"},    {"/p.q/name", ""},          {"C:\\p\\x.HeIc", "heic"},
                        {"/p/a.zip/b/c.png", "png"}, {"/p/archive.tar.gz", "gz"}, {"/p/trailing.", ""},
                        {"IMG.Ü.JPG", "jpg"},        {"", ""},                   {"a.b\\c", ""}};
  for (const Case& c : cases) EXPECT_EQ(LowerExtension(c.path), c.want) << c.path;
}

// "../a/../.." shows both uses of "..": the first is kept, "a" is pushed and popped again, and the
// last finds ".." before it and is kept too, giving "../..".
TEST(FileNameTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},  {"a/./b/..", "a"},  {"../a/../..", "../.."},
      {"/../a", "/a"},    {"./", "."},          {"a\\b/", "a\\b"},  {"../a/..", ".."},  {"a/..", "."},
      {"./a", "a"},       {"/x/cache/", "/x/cache"}, {"a//b/./c/../d/", "a/b/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvanta
