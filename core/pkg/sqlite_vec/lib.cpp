#include "sqlite_vec/lib.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <mutex>

#include "utils/fs.h"

namespace orvanta::sqlite_vec {

namespace {

constexpr const char* kLibraryName = "vec0.so";
constexpr const char* kEntryPoint = "sqlite3_vec_init";

static_assert(std::endian::native == std::endian::little, "vector blobs are little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

Error load() {
  auto dir = ExecutableFolder();
  if (!dir) return dir.error();
  std::string path = *dir + "/" + kLibraryName;
  // Kept loaded for the life of the process: SQLite calls into it for every new connection.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Errorf("failed to load sqlite-vec from {}: {}", path, dlerror());
  void* init = dlsym(lib, kEntryPoint);
  if (!init) return Errorf("failed to load sqlite-vec: {} has no {}", path, kEntryPoint);
  // SQLite's documented way to register a loadable extension's entry point; the cast through
  // void(*)(void) is what sqlite3_auto_extension takes.
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(init));
  if (rc != SQLITE_OK) return Errorf("failed to register sqlite-vec: {}", sqlite3_errstr(rc));
  return {};
}

}  // namespace

Error Auto() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] { result = load(); });
  return result;
}

std::vector<uint8_t> SerializeFloat32(std::span<const float> vector) {
  std::vector<uint8_t> out(vector.size() * sizeof(float));
  if (!vector.empty()) std::memcpy(out.data(), vector.data(), out.size());
  return out;
}

}  // namespace orvanta::sqlite_vec

#if defined(__SANITIZE_ADDRESS__)
// vec0.so (sqlite-vec 0.1.x) never frees a small string per metadata or auxiliary column each
// time a connection opens a vec0 table. It allocates through SQLite, whose frames the fast
// unwinder cannot walk past, so the suppression names libsqlite3: allocations made inside
// SQLite are not reported. Our own objects still are, including every leaked Connection.
// One definition per program: add other suppressions here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3.so\n"; }
#endif
