// The main function of every test binary. It sets the process-wide state as the program's main
// does (utils/process.h), so that tests run with redaction on, as the program does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/redact.h"
#include "utils/process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  orvanta::logging::InstallRedaction();
  orvanta::SetProcessBuildInfo(orvanta::GetBuildInfo());
  return RUN_ALL_TESTS();
}
