// Test support for files: the bytes of a file the test expects to be there.
//
//   EXPECT_EQ(fs_testing::ReadBytes(dir.Join("out.bin")), want);
#pragma once

#include <string>

#include "utils/bytes.h"
#include "utils/error_testing.h"
#include "utils/fs.h"

namespace orvanta::fs_testing {

// The bytes of the file; when it cannot be read, the test fails and gets none.
inline Bytes ReadBytes(const std::string& path) {
  auto text = ReadFile(path);
  EXPECT_OK(text);
  return text ? Bytes(text->begin(), text->end()) : Bytes();
}

}  // namespace orvanta::fs_testing
