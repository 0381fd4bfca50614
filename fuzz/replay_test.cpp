// Replays the seed corpus and every saved crasher of each fuzz target (fuzz/corpus/<target>,
// fuzz/crashers/<target>) through the target, in the sanitizer build. Each target's entry point
// is compiled here under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#define ORVANTA_FUZZ_TARGET(name) extern "C" int orvantaFuzz_##name(const uint8_t*, size_t);
#include "targets.inc"
#undef ORVANTA_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const std::vector<target>& targets() {
  static const std::vector<target> all = {
#define ORVANTA_FUZZ_TARGET(name) {#name, orvantaFuzz_##name},
#include "targets.inc"
#undef ORVANTA_FUZZ_TARGET
  };
  return all;
}

const fs::path kRoot = ORVANTA_FUZZ_DIR;

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().front() != '.') out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public testing::TestWithParam<target> {};

TEST_P(Replay, CorpusAndCrashersPass) {
  const target& t = GetParam();
  std::vector<fs::path> inputs = inputsOf(kRoot / "corpus" / t.name);
  ASSERT_FALSE(inputs.empty()) << "no seed corpus for " << t.name;
  for (const fs::path& p : inputsOf(kRoot / "crashers" / t.name)) inputs.push_back(p);
  for (const fs::path& p : inputs) {
    // Printed first: a failing property aborts the process.
    std::fprintf(stderr, "replay %s %s\n", t.name, p.lexically_relative(kRoot).c_str());
    const std::vector<uint8_t> bytes = readAll(p);
    EXPECT_EQ(t.run(bytes.data(), bytes.size()), 0) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(targets()),
                         [](const testing::TestParamInfo<target>& info) { return std::string(info.param.name); });

// A corpus folder without a target (or a renamed target) would silently stop being replayed.
TEST(Replay, EveryCorpusFolderHasATarget) {
  std::set<std::string> names;
  for (const target& t : targets()) names.insert(t.name);
  for (const char* kind : {"corpus", "crashers"}) {
    if (!fs::is_directory(kRoot / kind)) continue;
    for (const auto& e : fs::directory_iterator(kRoot / kind)) {
      EXPECT_TRUE(names.contains(e.path().filename().string())) << e.path();
    }
  }
}

}  // namespace
