/*
 * Runs the two known ONNX models through a runtime library that is loaded while the program runs,
 * without the runtime's own header. The first run loads the library, reads the needed entries of
 * its function table and creates one environment, which the whole process then shares. Each runner
 * keeps its own sessions, created on a model's first use and released by Close or with the runner.
 * A run checks the byte input against its shape, calls the session and copies the float output
 * into rows. NewDefaultOnnxRunner sets the library path, so it has to be called before the first
 * run.
 */
#include "ml/onnx_runner.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/tools.h"
#include "utils/fs.h"
#include "utils/slog.h"

namespace orvanta::ml {

namespace {

// ---- the few parts of the runtime's C interface that we call ----
// OrtGetApiBase() returns {GetApi(version), GetVersionString()}; GetApi returns a table of
// function pointers whose order is fixed across versions (new entries are only appended).
// Statuses are null on success; a non-null status is read with GetErrorMessage and released.
struct OrtStatus;
// These types stay incomplete: the code handles only pointers to them, which the runtime creates
// and its release functions take back.
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

constexpr uint32_t apiVersion = 22;
// These are the C interface's enum values written as plain integers, because its header is not
// included. They have to agree with that header.
constexpr int loggingLevelError = 3;
constexpr int arenaAllocator = 1;
constexpr int memTypeDefault = 0;
constexpr int elementFloat = 1;
constexpr int elementUint8 = 2;

// Holds only the functions used here. The order of the fields is free, since each is filled by its
// index in the runtime's table, but each signature must match the entry it is read from.
struct ortApi {
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int level, const char* logId, OrtEnv** out);
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv*);
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void* data, size_t length, const OrtSessionOptions*,
                                       OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* inputNames, const OrtValue* const* inputs,
                    size_t inputCount, const char* const* outputNames, size_t outputCount, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t length, const int64_t* shape,
                                               size_t shapeLength, int type, OrtValue** out);
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* values, size_t length);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator, int memType, OrtMemoryInfo** out);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);
};

template <class F>
void slot(F& f, const void* const* table, size_t index) {
  // The cast is unchecked: a wrong index still compiles and would call another function with the
  // wrong arguments.
  f = reinterpret_cast<F>(const_cast<void*>(table[index]));
}

ortApi readTable(const void* const* t) {
  // The indexes count the table's entries from zero. To add a function, take its position from the
  // runtime's header and add the field with the same signature.
  ortApi a{};
  slot(a.GetErrorMessage, t, 2);
  slot(a.CreateEnv, t, 3);
  slot(a.DisableTelemetryEvents, t, 6);
  slot(a.CreateSessionFromArray, t, 8);
  slot(a.Run, t, 9);
  slot(a.CreateSessionOptions, t, 10);
  slot(a.CreateTensorWithDataAsOrtValue, t, 49);
  slot(a.IsTensor, t, 50);
  slot(a.GetTensorMutableData, t, 51);
  slot(a.GetTensorElementType, t, 60);
  slot(a.GetDimensionsCount, t, 61);
  slot(a.GetDimensions, t, 62);
  slot(a.GetTensorTypeAndShape, t, 65);
  slot(a.CreateCpuMemoryInfo, t, 69);
  slot(a.ReleaseStatus, t, 93);
  slot(a.ReleaseMemoryInfo, t, 94);
  slot(a.ReleaseSession, t, 95);
  slot(a.ReleaseValue, t, 96);
  slot(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  slot(a.ReleaseSessionOptions, t, 100);
  return a;
}

// ---- process-wide binding ----
struct runtime {
  // The function pointers are copied out of the library's table, so they are valid only while the
  // library stays loaded. There is no destructor, so deleting this object would release neither
  // the environment nor the memory description.
  ortApi api{};
  OrtEnv* env = nullptr;
  OrtMemoryInfo* memory = nullptr;
};

std::mutex bindingMu;  // guards the three below
// Read only while nothing is bound. Once the library is loaded, a new path set here has no effect
// on it.
std::string libPath;
runtime* bound = nullptr;  // set once, never freed: the environment lives until the process ends
// Raised when a runtime is bound. As bound is never reset, the value is 0 or 1.
int environments = 0;

// The status's message as an error; the status is released. Empty for a null status.
Error statusError(const ortApi& api, OrtStatus* status) {
  if (!status) return Error();
  // The message belongs to the status, so it is read before the status is released.
  Error err(api.GetErrorMessage(status));
  api.ReleaseStatus(status);
  return err;
}

Result<runtime*> createRuntime(const std::string& path) {
  // RTLD_NOW resolves the library's symbols at once, so a missing dependency is reported here and
  // not in the middle of a run. RTLD_LOCAL keeps its symbols from being used to resolve those of
  // other libraries.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Fail(Error(dlerror()));
  auto getBase = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
  if (!getBase) {
    Error err(fmt::format("{}: no OrtGetApiBase", path));
    dlclose(lib);
    return Fail(err);
  }
  const OrtApiBase* base = getBase();
  // GetApi gives null when the library does not support the requested version, so a library that
  // is too old ends in the error below and its table is not read.
  const void* table = base ? base->GetApi(apiVersion) : nullptr;
  if (!table) {
    Error err(fmt::format("{}: API version {} not offered", path, apiVersion));
    dlclose(lib);
    return Fail(err);
  }
  auto rt = std::make_unique<runtime>();
  rt->api = readTable(static_cast<const void* const*>(table));
  // The error is built before dlclose, because reading and releasing the status calls functions
  // inside the library.
  if (Error err = statusError(rt->api, rt->api.CreateEnv(loggingLevelError, "orvanta", &rt->env)); err) {
    dlclose(lib);
    return Fail(err);
  }
  if (Error err = statusError(rt->api, rt->api.CreateCpuMemoryInfo(arenaAllocator, memTypeDefault, &rt->memory)); err) {
    // The environment is the runtime's process-wide one; it stays with the loaded library.
    return Fail(err);
  }
  // Ownership passes to ensureRuntime, which keeps the pointer for the rest of the process.
  return rt.release();
}

// The process's runtime, made by the first caller; a failure is returned and not kept.
Result<const runtime*> ensureRuntime() {
  // The lock is held during loading too, so threads that arrive together wait and then get the
  // same runtime, and no second one is made.
  std::lock_guard lock(bindingMu);
  if (bound) return bound;
  Result<runtime*> rt = createRuntime(libPath);
  // When loading fails, bound stays null and the next call tries again with the path set at that
  // time.
  if (!rt) return Fail(Wrap(rt.error(), "failed to initialize ONNX Runtime"));
  bound = *rt;
  environments++;
  if (Error err = statusError(bound->api, bound->api.DisableTelemetryEvents(bound->env)); err) {
    return Fail(Wrap(err, "failed to disable ONNX Runtime telemetry"));
  }
  return bound;
}

const char* modelFile(const std::string& modelName) {
  // The names are matched exactly. An unknown one is a programming error and throws, while a
  // missing model file is returned as an error by the functions that read it.
  if (modelName == "yolov5s") return "yolov5sprepost.onnx";
  if (modelName == "facenet") return "mobilefacenet_pre.onnx";
  throw std::invalid_argument("unknown model");
}

std::string lookUp(const std::string& file, const std::string& folder) {
  // A regular file in the given folder wins, and stat follows symbolic links. Otherwise the path
  // beside the program's tools is returned without checking it, so the caller has to expect that
  // the file does not exist. An empty folder skips the first step.
  if (!folder.empty()) {
    std::string candidate = folder + "/" + file;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return platform::DefaultToolFolders().Beside + "/" + file;
}

// The shape's element count when it equals the byte count, else an error.
Error checkShape(std::span<const int64_t> shape, size_t bytes) {
  // Each element is one byte, so {1, 480, 640, 3} needs 921600 bytes. An empty shape counts as one
  // element, and a zero dimension makes the count 0, which matches only empty input.
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return Errorf("negative dimension {} in shape {}", d, shape);
    // Dividing first finds an overflow before it happens. Without this, two dimensions of 2^32
    // would wrap to 0 and be accepted for empty input. Zero is left out because it cannot be
    // divided by.
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) {
      return Errorf("shape {} is too large", shape);
    }
    count *= static_cast<uint64_t>(d);
  }
  if (count != bytes) return Errorf("shape {} needs {} bytes, got {}", shape, count, bytes);
  return Error();
}

// Owners of the runtime's objects, released on every path.
template <class T>
struct owned {
  // Initialized with the release function alone, p starts as null and its address is passed to the
  // runtime as the output argument. If that call fails and leaves it null, nothing is released. An
  // owner must not be copied, as both copies would release the same object.
  void (*release)(T*);
  T* p = nullptr;
  ~owned() {
    if (p) release(p);
  }
};

}  // namespace

// Owns one open session; not copyable, so that only this object releases it.
struct OnnxSessionRunner::session {
  session(const ortApi& a, OrtSession* p) : api(a), s(p) {}
  // A reference is enough, because it points into the bound runtime, which is never freed and so
  // outlives each session.
  const ortApi& api;
  OrtSession* s;
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() { api.ReleaseSession(s); }
};

std::string GetOnnxLibPath(const std::string& folder) { return lookUp(OnnxLibFile, folder); }

// Throws std::invalid_argument for an unknown model name. A returned path does not mean that the
// file exists.
std::string GetONNXModelPath(const std::string& modelName, const std::string& folder) {
  return lookUp(modelFile(modelName), folder);
}

Result<std::vector<uint8_t>> GetONNXModelData(const std::string& modelName, const std::string& folder) {
  std::string path = GetONNXModelPath(modelName, folder);
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), fmt::format("failed to read ONNX {} model from {}", modelName, path)));
  return std::vector<uint8_t>(data->begin(), data->end());
}

Error CheckONNXModel(const std::string& modelName, const std::string& folder) {
  const std::string path = GetONNXModelPath(modelName, folder);
  Error err;
  // Tests what reading would need without loading the content. Opening shows that the file exists
  // and may be read, and fstat then examines that same open file. A directory can be opened for
  // reading too, so the file type is checked as well and reported as EISDIR.
  if (Result<UniqueFd> fd = OpenFile(path, O_RDONLY | O_CLOEXEC); !fd) {
    err = fd.error();
  } else if (struct stat st{}; ::fstat(fd->Get(), &st) != 0) {
    err = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = PathError("read", path, EISDIR);
  }
  if (!err) return {};
  return Wrap(err, fmt::format("failed to read ONNX {} model from {}", modelName, path));
}

int OnnxEnvironmentsCreated() {
  std::lock_guard lock(bindingMu);
  return environments;
}

OnnxSessionRunner::OnnxSessionRunner(std::string folder) : folder_(std::move(folder)) {}

OnnxSessionRunner::~OnnxSessionRunner() = default;

Error OnnxSessionRunner::CheckModel(const std::string& modelName) const { return CheckONNXModel(modelName, folder_); }

void OnnxSessionRunner::Close() {
  // The exclusive lock waits for a run in progress, so no session is released while in use. The
  // runner stays usable: the next run creates its session again.
  std::unique_lock lock(mu_);
  sessions_.clear();
}

size_t OnnxSessionRunner::SessionCount() {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

Result<platform::FloatRows> OnnxSessionRunner::RunOnnx(const std::string& modelName, std::span<const uint8_t> input,
                                                       std::span<const int64_t> shape) {
  // The runtime is obtained before the runner's own lock is taken, so the two locks are never held
  // together here.
  Result<const runtime*> rt = ensureRuntime();
  if (!rt) return Fail(rt.error());
  const ortApi& api = (*rt)->api;

  // Held until the return, so runs on one runner follow one another, and neither Close nor a
  // second creation of the same session can come between.
  std::unique_lock lock(mu_);
  // The names the models themselves must use for their input and output; a model with other names
  // fails in Run.
  static const char* const inputNames[] = {"input"};
  static const char* const outputNames[] = {"output"};

  auto it = sessions_.find(modelName);
  if (it == sessions_.end()) {
    (void)modelFile(modelName);  // throws for an unknown name before anything is kept
    owned<OrtSessionOptions> options{api.ReleaseSessionOptions};
    if (Error err = statusError(api, api.CreateSessionOptions(&options.p)); err) {
      return Fail(Wrap(err, "failed to create session options"));
    }
    Result<std::vector<uint8_t>> data = GetONNXModelData(modelName, folder_);
    if (!data) return Fail(Wrap(data.error(), "failed to get ONNX model data"));
    OrtSession* s = nullptr;
    if (Error err = statusError(api, api.CreateSessionFromArray((*rt)->env, data->data(), data->size(), options.p, &s));
        err) {
      return Fail(Wrap(err, "failed to create session"));
    }
    // Stored only after it was created, so a model that fails to load is tried again on the next
    // call. The shape is checked after this, so a bad input still leaves the session loaded.
    it = sessions_.emplace(modelName, std::make_unique<session>(api, s)).first;
  }

  if (Error err = checkShape(shape, input.size()); err) return Fail(Wrap(err, "failed to create input tensor"));
  // The tensor refers to the caller's bytes without copying them. They have to stay in place until
  // Run is done, which holds because the tensor is released before this method returns.
  owned<OrtValue> in{api.ReleaseValue};
  // The runtime only reads an input tensor's data.
  void* data = const_cast<uint8_t*>(input.data());
  if (Error err = statusError(api, api.CreateTensorWithDataAsOrtValue((*rt)->memory, data, input.size(), shape.data(),
                                                                      shape.size(), elementUint8, &in.p));
      err) {
    return Fail(Wrap(err, "failed to create input tensor"));
  }

  owned<OrtValue> out{api.ReleaseValue};
  const OrtValue* inputs[] = {in.p};
  // The output pointer starts as null, which tells the runtime to allocate the result itself. The
  // owner above releases it on each way out.
  if (Error err = statusError(api, api.Run(it->second->s, nullptr, inputNames, inputs, 1, outputNames, 1, &out.p));
      err) {
    return Fail(Wrap(err, "failed to run session"));
  }

  int isTensor = 0;
  // A model whose output has the wrong kind cannot be handled by any caller, so this and the type
  // checks below throw, while failed runs and unusable shapes are returned as errors.
  if (Error err = statusError(api, api.IsTensor(out.p, &isTensor)); err || !isTensor) {
    throw std::logic_error("ONNX model output is not a tensor");
  }
  owned<OrtTensorTypeAndShapeInfo> info{api.ReleaseTensorTypeAndShapeInfo};
  int type = 0;
  size_t rank = 0;
  if (Error err = statusError(api, api.GetTensorTypeAndShape(out.p, &info.p)); err) {
    throw std::logic_error("ONNX model output has no tensor type: " + err.Text());
  }
  // The values are read through a float pointer further down, so another element type would be
  // misread.
  if (Error err = statusError(api, api.GetTensorElementType(info.p, &type)); err || type != elementFloat) {
    throw std::logic_error(fmt::format("ONNX model output is not a float tensor (element type {})", type));
  }
  if (Error err = statusError(api, api.GetDimensionsCount(info.p, &rank)); err) {
    throw std::logic_error("ONNX model output has no dimensions: " + err.Text());
  }
  std::vector<int64_t> dims(rank);
  if (Error err = statusError(api, api.GetDimensions(info.p, dims.data(), dims.size())); err) {
    throw std::logic_error("ONNX model output has no dimensions: " + err.Text());
  }
  // The row count and row length come from the first two dimensions, which therefore have to
  // exist.
  if (rank < 2) return Fail(Error("ONNX model output has fewer than two dimensions"));

  void* values = nullptr;
  if (Error err = statusError(api, api.GetTensorMutableData(out.p, &values)); err) {
    return Fail(Wrap(err, "failed to read ONNX model output"));
  }
  // The rows are read from the values the runtime holds, so the shape must account for every one of them.
  size_t count = 1;
  for (int64_t d : dims) {
    // Negative dimensions are refused before the conversion to an unsigned type would turn them
    // into huge numbers. The division catches a product that would overflow.
    if (d < 0 || (d > 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(d))) {
      return Fail(Error(fmt::format("ONNX model output has an impossible shape {}", dims)));
    }
    count *= static_cast<size_t>(d);
  }
  // A shape of {2, 128} gives two rows of 128 values, and {0, 128} gives no rows. Dimensions after
  // the second do not lengthen a row: {1, 10, 85} holds 850 values, of which the first 10 are
  // returned.
  const auto rows = static_cast<size_t>(dims[0]);
  const auto rowLength = static_cast<size_t>(dims[1]);
  // A zero in a later dimension makes this true: {4, 5, 0} holds no values, but 20 would be read.
  // The product cannot overflow, since the loop above has already multiplied these two dimensions
  // first.
  if (rows * rowLength > count) {
    return Fail(Error(fmt::format("ONNX model output of shape {} holds {} values, fewer than {} rows of {}", dims,
                                  count, rows, rowLength)));
  }
  const float* flat = static_cast<const float*>(values);
  platform::FloatRows result;
  result.reserve(rows);
  // Row i is copied from i * rowLength up to the start of the next row, so for {2, 128} the second
  // row takes values 128 to 255. Copying is needed because the runtime's output is released on
  // return.
  for (size_t i = 0; i < rows; i++) result.emplace_back(flat + i * rowLength, flat + (i + 1) * rowLength);

  slog::Default().Debug("ONNX model run completed", slog::String("model", modelName),
                        slog::String("shape", fmt::format("{}", dims)));
  return result;
}

std::shared_ptr<OnnxSessionRunner> NewDefaultOnnxRunner(const std::string& folder) {
  // Nothing is loaded here; a missing library shows up as an error of the first run. The library
  // path is shared by the process, whereas the folder given to the runner decides only where that
  // runner looks for its models.
  std::string path = GetOnnxLibPath(folder);
  {
    std::lock_guard lock(bindingMu);
    libPath = std::move(path);
  }
  return std::make_shared<OnnxSessionRunner>(folder);
}

}  // namespace orvanta::ml
