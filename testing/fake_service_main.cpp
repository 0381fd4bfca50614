// fake_service [--port N] [--email ADDRESS --password TEXT]
//
// Runs the fake backup service on 127.0.0.1 (port 8383 unless told otherwise), the address of
// the client's LOCAL environment, until interrupted. With an e-mail and a password it first
// creates that account, so the client can log in.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_service.h"
#include "fixtures.h"

namespace {

int Usage() {
  fmt::print(stderr, "usage: fake_service [--port N] [--email ADDRESS --password TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8383;
  std::string email, password;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--email") {
      email = argv[++i];
    } else if (arg == "--password") {
      password = argv[++i];
    } else {
      return Usage();
    }
  }
  if (port <= 0 || port > 65535 || email.empty() != password.empty()) return Usage();

  // Signals are taken by sigwait below, not by a handler on whatever thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  orvanta::fake::FakeService fake;
  if (!email.empty()) {
    auto account = orvanta::fake::MakeTestAccount(email, password);
    if (!account) {
      fmt::print(stderr, "cannot create the account: {}\n", account.error());
      return 1;
    }
    fake.WithState([&](orvanta::fake::FakeState& s) { s.accounts.Add(account->account); });
  }
  if (auto err = fake.Start(port)) {
    fmt::print(stderr, "{}\n", err);
    return 1;
  }
  fmt::print("fake service listening on {}{}\n", fake.BaseUrl(), email.empty() ? "" : " with account " + email);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  fake.Stop();
  return 0;
}
