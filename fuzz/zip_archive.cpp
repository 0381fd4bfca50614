// Archives from a sync folder or a Takeout export, with any names and declared sizes: each member
// reads at most the bytes its archive really holds for it (never more than its declared size,
// never more than its compressed bytes can expand to), and extraction writes only below its own
// folder, under names that climb nowhere.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "check.h"
#include "platform/zip_reader.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;
namespace fs = std::filesystem;

// Deflate expands at most about 1032 to 1.
constexpr uint64_t kMaxExpansion = 1032;
constexpr size_t kMaxMembers = 64;

struct sandbox {
  temp_dir_testing::TempDir dir{"orvanta-fuzz-archive"};
  std::string archive = dir.Join("in.zip");
  std::string out = dir.Join("out");
};

void writeArchive(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

// Reads the member to its end or its first error; the bytes it gave.
uint64_t readMember(platform::ZipFileReader& r, uint64_t limit) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  while (total <= limit) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/' &&
         path.find("/../") == std::string::npos && !path.ends_with("/..");
}

// Everything in the sandbox is the archive, or a plain file or folder below the output folder.
void checkSandbox(const sandbox& s) {
  for (const auto& e : fs::recursive_directory_iterator(s.dir.Path())) {
    const std::string p = e.path().string();
    FUZZ_CHECK(!e.is_symlink());
    if (p == s.archive || p == s.out) continue;
    FUZZ_CHECK(below(p, s.out));
    FUZZ_CHECK(e.is_regular_file() || e.is_directory());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sandbox s;
  writeArchive(s.archive, data, size);
  const uint64_t bound = static_cast<uint64_t>(size) * kMaxExpansion;

  auto archive = platform::ZipArchive::Open(s.archive);
  if (!archive) return 0;
  std::vector<std::string> names;
  for (const platform::ZipArchive::Entry& e : (*archive)->Entries()) {
    if (names.size() == kMaxMembers) break;
    names.emplace_back(e.name);
  }
  for (const std::string& name : names) {
    auto reader = platform::NewZipFileReaderFromZipReader(*archive, name);
    if (!reader) continue;
    const int64_t declared = (*reader)->Size();
    FUZZ_CHECK(declared >= 0);
    const uint64_t got = readMember(**reader, bound);
    FUZZ_CHECK(got <= static_cast<uint64_t>(declared) && got <= bound);
    // Closing a damaged member may fail (its checksum), but it is closed all the same: the
    // archive then closes.
    (void)(*reader)->Close();
  }
  FUZZ_CHECK(!(*archive)->Close());

  for (const std::string& name : names) {
    // A name with ".." may clean the archive path out of the archive: that path is no
    // archive path and comes back as it is, with nothing written.
    const std::string path = s.archive + "/" + name;
    platform::UnzippedPath u = platform::GetUnzippedPath(path, s.out);
    if (!u.IsArchive) FUZZ_CHECK(u.Path == path && !u.Err);
    if (u.IsArchive && !u.Path.empty()) FUZZ_CHECK(below(u.Path, s.out));
  }
  checkSandbox(s);
  std::error_code ec;
  fs::remove_all(s.out, ec);
  return 0;
}
