#include "utils/json_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "utils/temp_dir_testing.h"

namespace orvanta {
namespace {

struct Sidecar {
  std::string title;
  int64_t taken = 0;
};

void from_json(const nlohmann::json& j, Sidecar& s) {
  j.at("title").get_to(s.title);
  j.at("taken").get_to(s.taken);
}

class JsonFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  TempDir tmp_{"json_file_test"};
  std::filesystem::path dir_ = tmp_.Path();
};

TEST_F(JsonFileTest, ReadsTheFirstValue) {
  Sidecar s;
  const std::string path = write("a.json", R"({"title": "Beach", "taken": 1690000000} trailing, not read)");
  ASSERT_FALSE(ParseJsonFromFile(path, s));
  EXPECT_EQ(s.title, "Beach");
  EXPECT_EQ(s.taken, 1690000000);
}

TEST_F(JsonFileTest, Errors) {
  Sidecar s;
  const std::string missing = (dir_ / "missing.json").string();
  Error err = ParseJsonFromFile(missing, s);
  EXPECT_TRUE(Is(err, ErrorKind::NotExist));
  EXPECT_EQ(err.Text(), "open " + missing + ": No such file or directory");

  EXPECT_TRUE(ParseJsonFromFile(write("bad.json", "{\"title\": "), s));
  EXPECT_TRUE(ParseJsonFromFile(write("empty.json", ""), s));
  EXPECT_TRUE(ParseJsonFromFile(write("type.json", R"({"title": 5, "taken": 1})"), s));
}

}  // namespace
}  // namespace orvanta
