/*
 * Exercises sealing of secrets under a key file: bytes through Protect and Unprotect, marked texts
 * through ProtectText and UnprotectText, and the choice of the default key path. Each fixture test
 * works in its own temporary folder where the key and its parent folders do not exist yet, so
 * creation on first use is part of what gets checked. Several tests build more than one
 * KeyFileProtector on one path to stand in for separate processes, which share nothing but the
 * file. Failures are compared by their text, and the folder listing shows what a call left on
 * disk.
 */
#include "crypto/protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::crypto {
namespace {

namespace stdfs = std::filesystem;
using temp_dir_testing::TempDir;

class ProtectTest : public ::testing::Test {
 protected:
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type bits. If
  // stat fails, the zeroed struct gives mode 0 along with the recorded failure.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Paths are relative to the temporary folder and sorted, because directory iteration has no
  // defined order and the tests compare whole lists.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members initialize in declaration order: dir needs tmp, and keyFile needs dir. Keep this
  // order.
  TempDir tmp{"protect_test"};
  std::string dir = tmp.Path().string();
  std::string keyFile = dir + "/config/orvanta/protection.key";
};

// Restores one environment variable when the scope ends.
class EnvVar {
 public:
  // A null value unsets the variable, which differs from setting it to an empty text.
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the pointer without copying, so the name must outlive the object; the callers pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(ProtectTest, ValuesRoundTripAndNeverShowInTheStoredText) {
  KeyFileProtector p(keyFile);
  std::string binary;
  // Covers each byte value including zero, so a length taken from a terminator would lose data.
  for (int i = 0; i < 256; i++) binary += char(i);
  const std::string values[] = {"", "k", "sk-live-0123456789abcdefABCDEF", "bWFpbiBrZXkgYnl0ZXM=",
                                binary, std::string(10'000, 'x'), std::string(kProtectedTextMarker)};
  for (const std::string& value : values) {
    SCOPED_TRACE(value.size());
    Result<std::string> stored = ProtectText(p, value);
    ASSERT_OK(stored);
    EXPECT_TRUE(stored->starts_with(kProtectedTextMarker));
    std::string body = stored->substr(kProtectedTextMarker.size());
    EXPECT_EQ(body.size() % 4, 0u) << "padded";
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char c) { return std::isalnum(uint8_t(c)) || c == '+' || c == '/' || c == '='; }));
    // Shorter values are left out: an empty text is found in anything, and a single letter can
    // turn up in the encoded body by chance.
    if (value.size() >= 4) {
      EXPECT_EQ(body.find(value), std::string::npos);
    }
    Result<std::string> again = ProtectText(p, value);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *stored) << "a fresh nonce for every protect";

    for (const std::string& text : {*stored, *again}) {
      Result<std::string> back = UnprotectText(p, text);
      ASSERT_OK(back);
      EXPECT_EQ(*back, value);
    }
  }
}

TEST_F(ProtectTest, UnmarkedTextsReadBackUnchanged) {
  KeyFileProtector p(keyFile);
  // The marker must match exactly at the start: another version number, a capital letter or a
  // leading blank makes the text an ordinary one, returned as it is.
  for (std::string_view text : {"", "plain api key", "bWFpbiBrZXkgYnl0ZXM=", "protected:v2:AAAA", "Protected:v1:AAAA",
                                " protected:v1:AAAA"}) {
    Result<std::string> back = UnprotectText(p, text);
    ASSERT_OK(back) << text;
    EXPECT_EQ(*back, text);
  }
  EXPECT_FALSE(stdfs::exists(keyFile)) << "reading makes no key";
}

TEST_F(ProtectTest, MarkedTextsThatDoNotOpenAreErrorsWithoutTheValue) {
  const std::string secret = "the-secret-api-key";
  KeyFileProtector p(keyFile);
  Result<std::string> stored = ProtectText(p, secret);
  ASSERT_OK(stored);
  // Another path means another key, so this text is well formed but does not open under p.
  KeyFileProtector other(dir + "/other/protection.key");
  Result<std::string> foreign = ProtectText(other, secret);
  ASSERT_TRUE(foreign);

  std::vector<std::pair<std::string, std::string>> cases = {
      {"sealed under another key file", *foreign},
      {"marker alone", std::string(kProtectedTextMarker)},
      {"not base64", std::string(kProtectedTextMarker) + "!!!!"},
      {"unpadded", stored->substr(0, stored->size() - 1)},
      {"last group cut", stored->substr(0, stored->size() - 4)},
      {"too short for an envelope", std::string(kProtectedTextMarker) + "AAAA"},
  };
  size_t body = kProtectedTextMarker.size();
  // Picks characters from the start, the inside and the end of the body. The last position, size -
  // 5, is the end of the group before the final one, so it never hits the padding.
  for (size_t at : {body, body + 5, body + 20, stored->size() - 5}) {
    std::string changed = *stored;
    // Swapping in 'B' where an 'A' already stands makes sure the text really changes.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    cases.emplace_back(fmt::format("character {} changed", at), changed);
  }
  for (const auto& [name, text] : cases) {
    Result<std::string> back;
    ASSERT_NO_THROW(back = UnprotectText(p, text)) << name;
    ASSERT_FALSE(back) << name;
    EXPECT_EQ(back.error().Text().find(secret), std::string::npos) << name;
    // Bodies under 8 characters are skipped: for the bare marker the substring is empty and would
    // be found in any message.
    if (text.size() >= body + 8) {
      EXPECT_EQ(back.error().Text().find(text.substr(body)), std::string::npos) << name;
    }
  }

  // No key file at all (the library copied to another machine).
  KeyFileProtector elsewhere(dir + "/elsewhere/protection.key");
  Result<std::string> lost = UnprotectText(elsewhere, *stored);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrorKind::NotExist)) << lost.error().Text();
  EXPECT_FALSE(stdfs::exists(dir + "/elsewhere"));
}

TEST_F(ProtectTest, KeyFileIsMadePrivateOnFirstUseAndReused) {
  // Under this mask a plain create would give 0644 and 0755, so the 0600 and 0700 below must come
  // from explicit modes and not from a strict mask in the environment.
  mode_t oldMask = ::umask(022);
  const std::vector<uint8_t> value = {1, 2, 3};
  std::vector<uint8_t> sealed;
  {
    KeyFileProtector first(keyFile);
    // Opening needs an existing key: the call fails on the missing file before the three bytes
    // matter, and creates nothing.
    Result<std::vector<uint8_t>> unopened = first.Unprotect(value);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().Text(), "open " + keyFile + ": No such file or directory");
    EXPECT_FALSE(stdfs::exists(keyFile));

    Result<std::vector<uint8_t>> s = first.Protect(value);
    ASSERT_OK(s);
    sealed = *s;
  }
  EXPECT_EQ(Mode(keyFile), 0600u);
  EXPECT_EQ(Mode(dir + "/config/orvanta"), 0700u);
  Result<std::string> key = ReadFile(keyFile);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), kKeySize);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"config", "config/orvanta", "config/orvanta/protection.key"}));

  KeyFileProtector second(keyFile);  // as a new process would
  Result<std::vector<uint8_t>> opened = second.Unprotect(sealed);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, value);
  ASSERT_TRUE(second.Protect(value));
  EXPECT_EQ(ReadFile(keyFile).value_or(""), *key) << "the key is reused, not remade";
  ::umask(oldMask);
}

TEST_F(ProtectTest, RacingFirstUsesEndWithOneKey) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized up front so that each thread writes its own element without a lock. The jthreads join at
  // the end of the block below, before the elements are read.
  std::vector<std::string> stored(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        KeyFileProtector own(keyFile);  // one per thread, as separate processes have
        start.arrive_and_wait();
        Result<std::string> s = ProtectText(own, "value " + std::to_string(i));
        EXPECT_OK(s);
        if (s) stored[i] = *s;
      });
    }
  }
  // A single key has to open all eight texts. A thread that sealed with a key of its own, after
  // losing the race to create the file, would show up here.
  KeyFileProtector later(keyFile);
  for (int i = 0; i < kThreads; i++) {
    Result<std::string> back = UnprotectText(later, stored[i]);
    ASSERT_OK(back) << i;
    EXPECT_EQ(*back, "value " + std::to_string(i));
  }
  EXPECT_EQ(Tree(), (std::vector<std::string>{"config", "config/orvanta", "config/orvanta/protection.key"}))
      << "no temporary file left";
}

TEST_F(ProtectTest, KeyFolderThatCannotBeMadeFailsNamingThePath) {
  // A file stands where the configuration folder should be.
  ASSERT_OK(WriteFileAtomic(dir + "/config", "not a folder"));
  KeyFileProtector p(keyFile);
  Result<std::string> stored = ProtectText(p, "secret");
  ASSERT_FALSE(stored);
  // The message names both the key file wanted and the folder on its path where mkdir failed.
  EXPECT_EQ(stored.error().Text(), fmt::format("cannot create protection key {}: mkdir {}/config: Not a directory",
                                               keyFile, dir));
  EXPECT_EQ(Tree(), std::vector<std::string>{"config"});
  EXPECT_EQ(ReadFile(dir + "/config").value_or(""), "not a folder");
}

// Replacing a damaged key file would make texts sealed under the old key impossible to open, so
// the call fails and leaves the 5 bytes in place.
TEST_F(ProtectTest, KeyFileOfTheWrongSizeIsRefusedAndKept) {
  ASSERT_OK(MakeFolders(dir + "/config/orvanta", 0700));
  ASSERT_OK(WriteFileAtomic(keyFile, "short"));
  KeyFileProtector p(keyFile);
  Result<std::string> stored = ProtectText(p, "secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), "invalid protection key file " + keyFile + ": 5 bytes");
  EXPECT_EQ(ReadFile(keyFile).value_or(""), "short");
}

// XDG_CONFIG_HOME counts when it is an absolute path; relative, empty and unset values fall back
// to .config under HOME. With neither variable there is no path to give, and the call fails.
TEST(ProtectionKeyFileTest, FollowsTheConfigurationFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/orvanta/protection.key"},
      {"relative/cfg", "/home/u", "/home/u/.config/orvanta/protection.key"},
      {"", "/home/u", "/home/u/.config/orvanta/protection.key"},
      {nullptr, "/home/u", "/home/u/.config/orvanta/protection.key"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each round, so no case sees the values of the one
    // before.
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    Result<std::string> path = DefaultProtectionKeyFile();
    if (c.want.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().Text(), "cannot find the configuration folder: $HOME is not set");
    } else {
      ASSERT_OK(path);
      EXPECT_EQ(*path, c.want);
    }
  }
}

}  // namespace
}  // namespace orvanta::crypto
