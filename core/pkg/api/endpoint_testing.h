// Test support for the endpoint tests: a logged-in client against the fake service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "testing/fake_service.h"
#include "utils/slog_testing.h"

namespace orvanta::api::endpoint_testing {

class EndpointTest : public ::testing::Test {
 protected:
  static constexpr int64_t kAccount = 4711;
  static constexpr int64_t kOther = 4712;

  void SetUp() override {
    std::string key;
    fake.WithState([&](fake::FakeState& s) {
      fake::FakeAccount a;
      a.id = kAccount;
      a.email = "ada@example.com";
      a.firstName = "Ada";
      s.accounts.Add(a);
      a.id = kOther;
      a.email = "bob@example.com";
      a.firstName = "Bob";
      a.lastName = "Builder";
      s.accounts.Add(a);
      key = s.accounts.StartSession(kAccount);
    });
    ASSERT_FALSE(fake.Start());
    client.SetBaseUrl(fake.BaseUrl());
    client.SetApiKey(key);
  }

  // The body of the last request to method + path, parsed; null when there was none.
  nlohmann::json LastBody(std::string_view method, std::string_view path) const {
    auto sent = fake.RequestsTo(method, path);
    return sent.empty() || sent.back().body.empty() ? nlohmann::json() : nlohmann::json::parse(sent.back().body);
  }

  // The path and query of the last request to method + path as sent.
  std::string LastTarget(std::string_view method, std::string_view path) const {
    auto sent = fake.RequestsTo(method, path);
    return sent.empty() ? "" : sent.back().target;
  }

  static int StatusOf(const Error& err) {
    const auto* e = As<RestClientError>(err);
    return e ? e->StatusCode : -1;
  }

  fake::FakeService fake;
  slog_testing::Capture log{slog::LevelDebug};
  ApiClient client{std::make_shared<RestClient>("", "orvanta/test", log.logger)};
  Context ctx;
};

}  // namespace orvanta::api::endpoint_testing
