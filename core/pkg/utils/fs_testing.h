// Test support for files: the bytes of a file the test expects to be there, and a thread that
// file modes bar even when the tests run as root.
//
//   EXPECT_EQ(fs_testing::ReadBytes(dir.Join("out.bin")), want);
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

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

// Runs fn on a thread of its own that lacks the capabilities by which root passes file
// permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH; capabilities are per thread), so that a
// folder's mode bars it as it bars any other user; returns when fn has returned.
template <class Fn>
void AsPlainUser(Fn&& fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
      (void)::syscall(SYS_capset, &header, data);
    }
    fn();
  });
  t.join();
}

}  // namespace orvanta::fs_testing
