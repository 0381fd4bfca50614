// Test support: a desktop core over the logged-in library, built before each test and closed,
// its error checked, after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/core.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"

namespace orvanta::core::desktop_core_testing {

class DesktopCoreTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    if (HasFatalFailure() || !lib || !buildCore) return;
    auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }
  void TearDown() override {
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }

  // False (set in a test's constructor): the test builds its core itself.
  bool buildCore = true;
  std::shared_ptr<DesktopCore> core;
};

}  // namespace orvanta::core::desktop_core_testing
