// A program for the exec tests: runs the program and arguments of its command line through
// exec::Command from a worker thread, as the client's job threads do, and exits with the run's
// exit code. The tests kill it while its child runs.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s program [argument...]\n", argv[0]);
    return 2;
  }
  orvanta::exec::Command cmd{.Path = argv[1], .Args = std::vector<std::string>(argv + 2, argv + argc)};
  orvanta::exec::Output out;
  std::thread worker([&] { out = cmd.Run(orvanta::Context::Background()); });
  worker.join();
  if (out.Err) std::fprintf(stderr, "%s\n", out.Err.Text().c_str());
  return out.ExitCode < 0 ? 1 : out.ExitCode;
}
