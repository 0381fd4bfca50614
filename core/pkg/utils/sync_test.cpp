/*
 * Runs one writer against three readers on a shared SyncValue and checks that each copy read keeps
 * the text and the number of a single write together.
 */
#include "utils/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orvanta {
namespace {

struct State {
  std::string text;
  int pending = 0;
};

TEST(SyncValueTest, ReadersNeverSeeAMixOfTwoWrites) {
  auto v = NewSyncValue(State{"idle", 0});
  EXPECT_EQ(v->Value().text, "idle");
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 1; i <= 2000; i++) v->SetValue(State{std::string(i % 64, 'x'), i % 64});
    });
    for (int r = 0; r < 3; r++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; i++) {
          State s = v->Value();
          // The starting value breaks the rule: its text has four characters, its pending is 0.
          if (s.text == "idle") continue;
          ASSERT_EQ(int(s.text.size()), s.pending);
        }
      });
    }
  }
  State last = v->Value();
  // The writer was joined above, so the last write, 2000 % 64 = 16, is in place.
  EXPECT_EQ(last.pending, 2000 % 64);
  EXPECT_EQ(last.text, std::string(2000 % 64, 'x'));
}

}  // namespace
}  // namespace orvanta
