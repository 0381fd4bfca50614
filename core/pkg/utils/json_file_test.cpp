/*
 * Runs ParseJsonFromFile on small files written to a temporary directory, with a record type whose
 * from_json needs both keys. One test covers success with trailing text, the other a missing file,
 * broken or empty JSON and a wrong type.
 */
#include "utils/json_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

using temp_dir_testing::TempDir;

struct Sidecar {
  std::string title;
  int64_t taken = 0;
};

// Found by argument-dependent lookup, so it must stay in Sidecar's namespace. A missing key or
// wrong type throws, which ParseJsonFromFile turns into an error.
void from_json(const nlohmann::json& j, Sidecar& s) {
  j.at("title").get_to(s.title);
  j.at("taken").get_to(s.taken);
}

class JsonFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  TempDir tmp_{"json_file_test"};
  std::filesystem::path dir_ = tmp_.Path();
};

TEST_F(JsonFileTest, ReadsTheFirstValue) {
  const std::string path = write("a.json", R"({"title": "Beach", "taken": 1690000000} trailing, not read)");
  Result<Sidecar> s = ParseJsonFromFile<Sidecar>(path);
  ASSERT_OK(s);
  EXPECT_EQ(s->title, "Beach");
  EXPECT_EQ(s->taken, 1690000000);
}

TEST_F(JsonFileTest, Errors) {
  const std::string missing = (dir_ / "missing.json").string();
  Result<Sidecar> s = ParseJsonFromFile<Sidecar>(missing);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrorKind::NotExist));
  EXPECT_EQ(s.error().Text(), "open " + missing + ": No such file or directory");

  EXPECT_FALSE(ParseJsonFromFile<Sidecar>(write("bad.json", "{\"title\": ")));
  EXPECT_FALSE(ParseJsonFromFile<Sidecar>(write("empty.json", "")));
  EXPECT_FALSE(ParseJsonFromFile<Sidecar>(write("type.json", R"({"title": 5, "taken": 1})")));
}

}  // namespace
}  // namespace orvanta
