// Process-wide state: the complete list.
//
// A few values are shared by the whole process. `main` (desktop/main.cpp) and the tests' main
// (testing/test_main.cpp) set them at start, before any other thread runs; nothing else sets
// them, and no constructor of a global object touches them. libcurl is the one exception: its
// global set-up is thread-safe and counted, so the transport does it itself. Tests that need
// another value for a while use the restorers of utils/process_testing.h.
//
//   state              set with                               read by
//   default logger     slog::SetDefault (slog.h)              slog::Default(): crash handler,
//                                                              RunRecovering
//   log redaction      logging::InstallRedaction, which       every logger, before any back end
//                      calls slog::SetRedactor (slog.h)       sees a record
//   uncaught handler   SetUncaughtHandler (executor.h)        ReportUncaught, RunCatchingAll
//   build info         SetProcessBuildInfo (build.h)          ProcessBuildInfo(): crash events,
//                                                              user agent
//   libcurl            curl_global_init by the HTTP           every transfer
//                      transport (api/http.cpp) when a client
//                      is made; counted by libcurl, never undone
//
// The redactor is not owned: the installed object lives until the process ends
// (InstallRedaction's is a function-local static). The others are held by value.
#pragma once

#include "utils/build.h"
#include "utils/executor.h"
#include "utils/slog.h"
