// Test support: zip archives written with libzip, and the process's open descriptors.
#pragma once

#include <dirent.h>
#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::platform::zip_testing {

struct Member {
  std::string name;            // stored exactly as given
  std::vector<uint8_t> bytes;  // ignored for folders
  bool deflate = false;
  bool folder = false;
};

// Deterministic bytes that do not compress to nothing.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Writes the members in order; throws when libzip refuses, since a test cannot go on.
inline void WriteZip(const std::string& path, const std::vector<Member>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open " + path);
  for (const Member& m : members) {
    zip_int64_t idx;
    if (m.folder) {
      idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
      if (!src) throw std::runtime_error("zip_source_buffer");
      idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) throw std::runtime_error("zip add " + m.name + ": " + zip_strerror(za));
    if (!m.folder &&
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) {
      throw std::runtime_error("zip compression " + m.name);
    }
  }
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip_close " + path + ": " + msg);
  }
}

// The numbers of the descriptors open in this process, without the one used to list them.
inline std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) throw std::runtime_error("opendir /proc/self/fd");
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::stoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

}  // namespace orvanta::platform::zip_testing
