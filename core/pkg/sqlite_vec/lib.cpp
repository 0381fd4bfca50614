#include "sqlite_vec/lib.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
// Only the declaration of the routines table, without the macros that route every call through it.
#define SQLITE_CORE 1
#include <sanitizer/lsan_interface.h>
#include <sqlite3ext.h>

#include <map>
#include <type_traits>
#endif

#include "utils/fs.h"

namespace orvanta::sqlite_vec {

namespace {

constexpr const char* kLibraryName = "vec0.so";
constexpr const char* kEntryPoint = "sqlite3_vec_init";

#if defined(__SANITIZE_ADDRESS__)
// vec0.so (sqlite-vec 0.1.x) never frees a small string per metadata or auxiliary column each
// time it creates or connects a table on a connection, nor, on some inserts, the text it builds.
// What it allocates there is left out of the leak check (LeakSanitizer's disabled scope), so that
// no leak is left for the suppression below: matching one symbolizes a stack, which makes
// LeakSanitizer read the whole debug information of the executable, seconds at the end of every
// test process. The extension reaches SQLite only through the routines table it is handed, so it
// gets a copy in which registering a module registers one whose xCreate, xConnect and xUpdate
// run the extension's own in that scope.
namespace leakcheck {

using initFunc = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

initFunc vecInit = nullptr;

// The module that SQLite gets in place of one of the extension's. Its first member, so SQLite's
// pointer to the module (a table's pModule) is one to this.
struct wrappedModule {
  sqlite3_module module;
  const sqlite3_module* original;
};
static_assert(std::is_standard_layout_v<wrappedModule>);

// What a module registered through the copy gets as its client data.
struct registration {
  const sqlite3_module* module;  // the extension's
  void* aux;                     // the extension's client data
  void (*destroy)(void*);        // the extension's destructor of it
};

int create(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** vtab, char** err) {
  auto* r = static_cast<registration*>(aux);
  __lsan::ScopedDisabler unchecked;
  return r->module->xCreate(db, r->aux, argc, argv, vtab, err);
}

int connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** vtab, char** err) {
  auto* r = static_cast<registration*>(aux);
  __lsan::ScopedDisabler unchecked;
  return r->module->xConnect(db, r->aux, argc, argv, vtab, err);
}

int update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  const auto* m = reinterpret_cast<const wrappedModule*>(vtab->pModule);
  __lsan::ScopedDisabler unchecked;
  return m->original->xUpdate(vtab, argc, argv, rowid);
}

void destroy(void* aux) {
  auto* r = static_cast<registration*>(aux);
  if (r->destroy) r->destroy(r->aux);
  delete r;
}

// The module in place of one of the extension's: the same but for xCreate, xConnect and xUpdate.
// A module whose xCreate is xConnect (an eponymous table) keeps them equal; a missing method stays
// missing. Made once per module of the extension and kept for the life of the process.
const sqlite3_module* wrapped(const sqlite3_module* module) {
  static std::mutex mu;
  static std::map<const sqlite3_module*, wrappedModule> modules;
  std::lock_guard lock(mu);
  auto [it, made] = modules.try_emplace(module, wrappedModule{*module, module});
  if (made) {
    sqlite3_module& m = it->second.module;
    const bool eponymous = module->xCreate == module->xConnect;
    if (module->xConnect) m.xConnect = connect;
    if (module->xCreate) m.xCreate = eponymous ? connect : create;
    if (module->xUpdate) m.xUpdate = update;
  }
  return &it->second.module;
}

const sqlite3_api_routines* real = nullptr;

int createModuleV2(sqlite3* db, const char* name, const sqlite3_module* module, void* aux, void (*del)(void*)) {
  if (!module) return real->create_module_v2(db, name, module, aux, del);
  return real->create_module_v2(db, name, wrapped(module), new registration{module, aux, del}, destroy);
}

int createModule(sqlite3* db, const char* name, const sqlite3_module* module, void* aux) {
  return createModuleV2(db, name, module, aux, nullptr);
}

// The entry point registered in place of the extension's: it hands the extension the copy.
int init(sqlite3* db, char** err, const sqlite3_api_routines* api) {
  static const sqlite3_api_routines* copy = [api] {
    real = api;
    auto* c = new sqlite3_api_routines(*api);
    c->create_module = createModule;
    c->create_module_v2 = createModuleV2;
    return c;
  }();
  return vecInit(db, err, copy);
}

}  // namespace leakcheck
#endif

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
#if defined(__SANITIZE_ADDRESS__)
  leakcheck::vecInit = reinterpret_cast<leakcheck::initFunc>(init);
  init = reinterpret_cast<void*>(leakcheck::init);
#endif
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
// A safety net for allocations made inside SQLite that outlive the process otherwise (the fast
// unwinder cannot walk past SQLite's frames, so it names libsqlite3). Our own objects are still
// reported, including every leaked Connection. One definition per program: add other
// suppressions here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsqlite3.so\n"; }
#endif
