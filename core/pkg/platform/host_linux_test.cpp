/*
 * Checks the host facts against tables of inputs and expected results. Each row sets the
 * environment variables it needs for one pass of its loop, then calls the function, which reads
 * them at that moment. The processor test changes the calling thread's affinity instead and
 * compares the count with the size of the set.
 */
#include "platform/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/host_testing.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"

namespace orvanta::platform {
namespace {

using host_testing::AllowedCpus;
using host_testing::ScopedAffinity;
using process_testing::ScopedEnv;
using Var = std::optional<std::string>;

// The rows cover both sides of each rule: languages of two and three letters, a region of three
// digits, mixed case, and names refused for an empty language, an empty region or a second
// underscore.
TEST(HostTest, CultureNames) {
  struct Case {
    std::string locale, want;
  };
  const Case cases[] = {
      {"de_AT.UTF-8", "de-AT"},
      {"de_DE.UTF-8@euro", "de-DE"},
      {"en_GB", "en-GB"},
      {"fr", "fr"},
      {"fr.UTF-8", "fr"},
      {"DE_at.utf8", "de-AT"},
      {"ast_ES.UTF-8", "ast-ES"},
      {"sr_RS@latin", "sr-RS"},
      {"es_419", "es-419"},
      {"C", "en-US"},
      {"C.UTF-8", "en-US"},
      {"POSIX", "en-US"},
      {"", "en-US"},
      {"de_", "en-US"},
      {"_AT", "en-US"},
      {"de_AT_x", "en-US"},
      {"../../etc/passwd", "en-US"},
      {"d1_AT", "en-US"},
  };
  for (const Case& c : cases) EXPECT_EQ(CultureName(c.locale), c.want) << c.locale;
}

TEST(HostTest, LocaleFromTheFirstVariableSet) {
  struct Case {
    // nullopt stands for a variable that is not set, "" for one that is set but empty.
    Var lcAll, lcMessages, lang;
    std::string want;
  };
  const Case cases[] = {
      {"de_AT.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "de-AT"},
      {std::nullopt, "fr_FR.UTF-8", "it_IT.UTF-8", "fr-FR"},
      {std::nullopt, std::nullopt, "it_IT.UTF-8", "it-IT"},
      {"", "", "pt_BR.UTF-8", "pt-BR"},  // empty counts as unset
      {"C", std::nullopt, "de_DE.UTF-8", "en-US"},
      {std::nullopt, std::nullopt, "POSIX", "en-US"},
      {std::nullopt, std::nullopt, std::nullopt, "en-US"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}});
    EXPECT_EQ(LocaleFromEnvironment(), c.want) << c.lcAll.value_or("-") << " " << c.lcMessages.value_or("-") << " "
                                                << c.lang.value_or("-");
  }
}

TEST(HostTest, UTCOffsetOfTheLocalZone) {
  struct Case {
    // Seconds east of UTC, while a TZ text counts hours west, hence the opposite signs: "-5:30"
    // gives 5 * 3600 + 30 * 60 = 19800. The row with -90 shows that the offset is not rounded to
    // minutes.
    std::string tz;
    long want;
  };
  const Case cases[] = {
      {"UTC0", 0},
      {"<+0530>-5:30", 19800},
      {"<-0330>3:30", -12600},
      {"<-000130>0:01:30", -90},
      {"<+14>-14", 50400},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"TZ", c.tz}});
    EXPECT_EQ(LocalUTCOffsetSeconds(), c.want) << c.tz;
  }
}

TEST(HostTest, ProcessorsOfTheAffinityMask) {
  std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  // The expected count comes from the thread's own mask, not a fixed number, so the test fits
  // machines of different sizes.
  EXPECT_EQ(AvailableProcessorCount(), static_cast<int>(cpus.size()));
  {
    // The inner block ends this restriction before the next one is set up.
    ScopedAffinity one({cpus.front()});
    EXPECT_EQ(AvailableProcessorCount(), 1);
  }
  // Needs three allowed CPUs; with fewer, this step is skipped.
  if (cpus.size() >= 3) {
    ScopedAffinity three({cpus[0], cpus[1], cpus[2]});
    EXPECT_EQ(AvailableProcessorCount(), 3);
  }
}

TEST(HostTest, HomeAndDataFolder) {
  struct Case {
    Var home;
    // Two results per row, because the home folder is returned as written, with its trailing
    // slash, while the data folder drops it.
    std::string wantHome, wantData;
  };
  const Case cases[] = {
      {"/home/anna", "/home/anna", "/home/anna/orvanta"},
      {"/home/anna/", "/home/anna/", "/home/anna/orvanta"},
      {"/", "/", "/orvanta"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"HOME", c.home}});
    auto home = UserHomeDir();
    ASSERT_OK(home);
    EXPECT_EQ(*home, c.wantHome);
    auto data = DefaultDataDirectory();
    ASSERT_OK(data);
    EXPECT_EQ(*data, c.wantData);
  }
  // Unset and empty must fail alike, and the data folder must carry the home folder's error text
  // unchanged.
  for (Var unset : {Var(std::nullopt), Var("")}) {
    ScopedEnv env({{"HOME", unset}});
    auto data = DefaultDataDirectory();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().Text(), "$HOME is not defined");
  }
}

}  // namespace
}  // namespace orvanta::platform
