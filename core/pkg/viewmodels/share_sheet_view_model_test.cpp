/*
 * Drives the view model through events, as a host would, and checks the published states and the
 * requests that reach a recording delegate. The fixture wires in a settable clock, real
 * translations and a selection the tests can change at will. A StateRecorder attached in mid-test
 * counts only the states published from then on, so the exact counts also prove that a step
 * publishes once or not at all.
 */
#include "viewmodels/share_sheet_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/translations.h"
#include "utils/clock_testing.h"
#include "viewmodels/state_json.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using clock_testing::SettableClock;
using view_model_testing::StateRecorder;

// Records requests; PrepareNativeShare makes one file per id, reporting each, and fails at the
// id failAt (0: never).
class recordingShareDelegate final : public ShareBottomSheetDelegate {
 public:
  // Requests are only recorded and never answered, so the tests play the core's part by calling
  // SetResult and SetError themselves.
  void CreateAdHocShare(const ShareBottomSheetCreateRequest& req) override { add("adhoc", req); }
  void CreateCollectionShare(const ShareBottomSheetCreateRequest& req) override { add("album", req); }
  // Path and size are derived from the id, so a test can tell which file it got: id 2 gives
  // /tmp/share/2.jpg with size 200. Progress is called on the caller's thread.
  Result<std::vector<ShareBottomSheetNativeFileData>> PrepareNativeShare(
      const std::vector<int64_t>& ids, const std::string& representation,
      const std::function<void(int64_t)>& progress) override {
    calls.push_back("prepare " + representation + " " + std::to_string(ids.size()));
    std::vector<ShareBottomSheetNativeFileData> files;
    for (int64_t id : ids) {
      // Leaves before the file is added and reported: with ids 1, 2, 3 and failAt 2, progress sees
      // only the count 1.
      if (id == failAt) return Fail(Error("file " + std::to_string(id) + " failed"));
      files.push_back({"/tmp/share/" + std::to_string(id) + ".jpg", id * 100});
      progress(static_cast<int64_t>(files.size()));
    }
    return files;
  }

  std::vector<std::string> calls;
  std::vector<ShareBottomSheetCreateRequest> requests;
  int64_t failAt = 0;

 private:
  // Adds to both lists, while PrepareNativeShare adds to calls alone; the indexes of the two lists
  // match only as long as no native share is recorded.
  void add(const std::string& kind, const ShareBottomSheetCreateRequest& req) {
    calls.push_back(kind);
    requests.push_back(req);
  }
};

// Builds a new model, clock and delegate for each test. The model is declared last and so is
// destroyed first, while the members its selection callback reads still exist.
class ShareSheetViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The selection callback reads the fixture's members at call time, so a test may change
    // selected after SetUp. Translations are captured as a shared pointer and live as long as the
    // callbacks do.
    vm = NewShareBottomSheetViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); },
                                      [tr = tr](const Time& t) { return tr->FormatDate(t); },
                                      [this] {
                                        ++selectedCalls;
                                        return selected;
                                      },
                                      clock);
    vm->SetDelegate(delegate);
  }

  // Makes an event and lets the given function fill in its payload, so each helper below is a
  // single expression.
  template <class F>
  ShareBottomSheetEvent event(F set) {
    ShareBottomSheetEvent e;
    set(e);
    return e;
  }
  void reset() {
    vm->HandleEvent(event([](auto& e) { e.set_reset(true); }));
  }
  void setName(const std::string& name) {
    vm->HandleEvent(event([&](auto& e) { e.set_name_changed(name); }));
  }
  void setExpiry(int64_t ms) {
    vm->HandleEvent(event([&](auto& e) { e.set_valid_until_changed_ms(ms); }));
  }
  void submit(int64_t album) {
    vm->HandleEvent(event([&](auto& e) { e.set_submit_collection_id(album); }));
  }
  void nativeShare() {
    vm->HandleEvent(event([](auto& e) { e.set_native_share_representation("orig"); }));
  }

  // 2026-03-10 10:15:30.5 in Berlin (winter time, +01:00).
  std::shared_ptr<SettableClock> clock =
      std::make_shared<SettableClock>(Time::Date(2026, 3, 10, 10, 15, 30, 500'000'000, 3600));
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  std::shared_ptr<recordingShareDelegate> delegate = std::make_shared<recordingShareDelegate>();
  std::vector<int64_t> selected;
  // Counts the reads of the selection, which shows that an album share does not ask for it.
  int selectedCalls = 0;
  std::shared_ptr<ShareBottomSheetViewModel> vm;
};

// The expected times carry Berlin's offsets while the model works in the process's local time, so
// the cases hold only where the local zone follows the same rules.
TEST_F(ShareSheetViewModelTest, ResetSetsTheFormWithAnExpiryThirtyCalendarDaysAhead) {
  struct testCase {
    std::string name;
    Time now;
    Time wantExpiry;
    std::string wantName;
  };
  // In the summer case 23:59:59.999 is cut to 23:59:00 and not rounded up into the next day. The
  // last case runs over the year's end: day 45 of December is 14 January.
  const std::vector<testCase> cases = {
      // Across the change to summer time: the same time of day, one hour less in between.
      {"spring", Time::Date(2026, 3, 10, 10, 15, 30, 500'000'000, 3600), Time::Date(2026, 4, 9, 10, 15, 0, 0, 7200),
       "Share from 10.03.2026"},
      {"summer", Time::Date(2026, 6, 30, 23, 59, 59, 999'000'000, 7200), Time::Date(2026, 7, 30, 23, 59, 0, 0, 7200),
       "Share from 30.06.2026"},
      {"new year", Time::Date(2026, 12, 15, 0, 0, 0, 0, 3600), Time::Date(2027, 1, 14, 0, 0, 0, 0, 3600),
       "Share from 15.12.2026"},
  };
  // A finished native share gives a sequence number that resets keep.
  selected = {1};
  nativeShare();
  ASSERT_EQ(vm->Render()->native_share_seq(), 1);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clock->Set(tc.now);
    // Fills the form with a switch, a link and a QR code first; otherwise the checks for cleared
    // fields would pass on a model that clears nothing.
    vm->HandleEvent(event([](auto& e) {
      e.mutable_toggle_changed()->set_toggle(SHARE_BOTTOM_SHEET_TOGGLE_UPLOAD);
      e.mutable_toggle_changed()->set_value(true);
    }));
    vm->SetResult("https://l", "l", "QR");
    StateRecorder<ShareBottomSheetState> rec(*vm);
    // Setting the flag to false still selects the reset member of the one-of, and the model looks
    // only at which member is set.
    vm->HandleEvent(event([](auto& e) { e.set_reset(false); }));  // whatever the flag
    // All fields are reset within one scope, so the host never sees a half-cleared form.
    ASSERT_EQ(rec.Count(), 1u);
    const auto s = rec.Last();
    EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_FORM);
    EXPECT_EQ(s->name(), tc.wantName);
    EXPECT_EQ(s->valid_until_ms(), tc.wantExpiry.UnixMilli());
    EXPECT_EQ(s->valid_until_ms() % 60000, 0);
    EXPECT_FALSE(s->upload());
    EXPECT_FALSE(s->metadata());
    EXPECT_EQ(s->link(), "");
    EXPECT_EQ(s->qr_code(), "");
    EXPECT_THAT(s->native_share_files(), IsEmpty());
    EXPECT_EQ(s->native_share_prepared_count(), -1);
    EXPECT_EQ(s->native_share_seq(), 1);
  }
}

TEST_F(ShareSheetViewModelTest, FormFields) {
  reset();
  StateRecorder<ShareBottomSheetState> rec(*vm);
  // The odd 123 milliseconds show that a chosen expiry is not cut to the minute, unlike the one
  // reset computes.
  setExpiry(1'800'000'000'123);
  EXPECT_EQ(rec.Last()->valid_until_ms(), 1'800'000'000'123);
  // A moment before 1970 is a value of its own and must not be taken for unset.
  setExpiry(-5);
  EXPECT_EQ(rec.Last()->valid_until_ms(), -5);
  setExpiry(0);
  EXPECT_EQ(rec.Last()->valid_until_ms(), 0);
  const Result<std::string> json = MarshalState(*rec.Last());
  ASSERT_TRUE(json.has_value());
  // The zero value is left out of the JSON, so the front end sees no such key when no expiry is
  // chosen.
  EXPECT_THAT(*json, Not(HasSubstr("valid_until_ms")));

  vm->HandleEvent(event([](auto& e) {
    e.mutable_toggle_changed()->set_toggle(SHARE_BOTTOM_SHEET_TOGGLE_METADATA);
    e.mutable_toggle_changed()->set_value(true);
  }));
  // Each switch is checked against the other one, to catch a toggle that writes the wrong field.
  EXPECT_TRUE(rec.Last()->metadata());
  EXPECT_FALSE(rec.Last()->upload());
  vm->HandleEvent(event([](auto& e) {
    e.mutable_toggle_changed()->set_toggle(SHARE_BOTTOM_SHEET_TOGGLE_UPLOAD);
    e.mutable_toggle_changed()->set_value(true);
  }));
  EXPECT_TRUE(rec.Last()->upload());
  setName("Trip");
  EXPECT_EQ(rec.Last()->name(), "Trip");

  vm->HandleEvent(ShareBottomSheetEvent());
  // Three expiry changes, two toggles and one name make six; the empty event adds none.
  EXPECT_EQ(rec.Count(), 6u);
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(ShareSheetViewModelTest, ExpiryAtTheEndsOfTheRangeComesBackUnchanged) {
  // The expiry comes from the host as any 64-bit count of milliseconds.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  StateRecorder<ShareBottomSheetState> rec(*vm);
  // A 64-bit count of nanoseconds reaches only about 292 years from 1970, these values about 292
  // million years, so a conversion through nanoseconds would overflow. kMin and kMin + 999 lie in
  // different seconds, which tests the rounding of negative values too.
  for (const int64_t ms : {kMin, kMin + 1, kMin + 999, kMax - 1, kMax}) {
    SCOPED_TRACE(ms);
    setExpiry(ms);
    EXPECT_EQ(rec.Last()->valid_until_ms(), ms);
  }
}

// Each case starts from a reset form in phase RESULT and sends one submit. Refused cases must
// leave that phase alone, accepted ones must show LOADING and hand over exactly one request.
TEST_F(ShareSheetViewModelTest, SubmitChecksNameAndExpiry) {
  // The clock stands at a whole millisecond, so this value converts back to precisely now and the
  // last case hits the border itself.
  const int64_t nowMs = clock->Now().UnixMilli();
  struct testCase {
    std::string name;
    std::string shareName;
    int64_t expiryMs;  // 0: none chosen
    int64_t album;
    std::string wantError;  // empty: the request goes out
    int64_t wantMinutes;
  };
  // Minutes are cut, not rounded: 90 minutes 30 seconds gives 90, and 59.9 seconds gives 0 but is
  // still accepted because the expiry is not past.
  const std::vector<testCase> cases = {
      {"blank ad-hoc name", " \t ", nowMs + 3'600'000, 0, "Name must not be empty", 0},
      {"blank name, album share", " \t ", nowMs + 3'600'000, 42, "", 60},
      {"a minute past", "Trip", nowMs - 60'000, 0, "Date must not be empty", 0},
      {"no expiry chosen", "Trip", 0, 42, "Date must not be empty", 0},
      {"90 minutes 30 seconds ahead", "Trip", nowMs + 90 * 60'000 + 30'000, 0, "", 90},
      {"59.9 seconds ahead", "Trip", nowMs + 59'900, 7, "", 0},
      {"exactly now", "Trip", nowMs, 7, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one delegate, so its records and the read counter are cleared before each.
    delegate->calls.clear();
    delegate->requests.clear();
    selectedCalls = 0;
    selected = {5, 9};
    reset();
    setName(tc.shareName);
    setExpiry(tc.expiryMs);
    vm->HandleEvent(event([](auto& e) {
      e.mutable_toggle_changed()->set_toggle(SHARE_BOTTOM_SHEET_TOGGLE_METADATA);
      e.mutable_toggle_changed()->set_value(true);
    }));
    // Puts the form in a phase that neither reset nor a successful submit gives, so a kept phase
    // can be told from a changed one.
    vm->SetError("earlier failure");  // phase RESULT
    StateRecorder<ShareBottomSheetState> rec(*vm);
    submit(tc.album);
    ASSERT_EQ(rec.Count(), 1u);
    const auto s = rec.Last();
    // The selection is read once for an ad-hoc share even when the name or expiry is then refused.
    EXPECT_EQ(selectedCalls, tc.album == 0 ? 1 : 0);
    if (!tc.wantError.empty()) {
      EXPECT_EQ(s->error_message(), tc.wantError);
      EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_RESULT);
      EXPECT_THAT(delegate->calls, IsEmpty());
      continue;
    }
    EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_LOADING);
    EXPECT_EQ(s->error_message(), "");
    EXPECT_EQ(s->native_share_prepared_count(), -1);
    // Must stop the test on failure, since the next line takes the first request without checking
    // that there is one.
    ASSERT_THAT(delegate->calls, ElementsAre(tc.album == 0 ? "adhoc" : "album"));
    const ShareBottomSheetCreateRequest& req = delegate->requests[0];
    EXPECT_EQ(req.CollectionID, tc.album);
    const std::vector<int64_t> wantIDs = tc.album == 0 ? std::vector<int64_t>{5, 9} : std::vector<int64_t>{};
    EXPECT_EQ(req.SelectedIDs, wantIDs);
    EXPECT_EQ(req.Name, tc.shareName);
    EXPECT_EQ(req.ValidMinutes, tc.wantMinutes);
    // Only the metadata switch was turned on, so swapped switches in the request would show here.
    EXPECT_FALSE(req.AllowUploads);
    EXPECT_TRUE(req.IncludeMeta);
  }
}

TEST_F(ShareSheetViewModelTest, ResultAndError) {
  reset();
  // Passes the checks without further input, because reset has just set an expiry 30 days ahead.
  submit(3);
  StateRecorder<ShareBottomSheetState> rec(*vm);
  vm->SetError("quota");
  EXPECT_EQ(rec.Last()->phase(), SHARE_BOTTOM_SHEET_PHASE_RESULT);
  EXPECT_EQ(rec.Last()->error_message(), "quota");
  // The length 5 is given because the text contains a zero byte, at which a plain literal would
  // end; the QR code must come through as raw bytes.
  vm->SetResult("https://s/x#key", "s/x", std::string("\x89PNG\0", 5));
  const auto s = rec.Last();
  EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_RESULT);
  EXPECT_EQ(s->error_message(), "");
  EXPECT_EQ(s->link(), "https://s/x#key");
  EXPECT_EQ(s->link_display(), "s/x");
  EXPECT_EQ(s->qr_code(), std::string("\x89PNG\0", 5));
  // A result may land after a reset: the last change wins.
  reset();
  vm->SetResult("late", "late", "");
  EXPECT_EQ(rec.Last()->link(), "late");
}

TEST_F(ShareSheetViewModelTest, NativeSharePreparesFilesWithProgress) {
  reset();
  StateRecorder<ShareBottomSheetState> rec(*vm);

  // Nothing selected: nothing at all.
  nativeShare();
  // An empty selection must not even publish LOADING, as no later state would end it.
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->calls, IsEmpty());

  selected = {1, 2, 3};
  nativeShare();
  EXPECT_THAT(delegate->calls, ElementsAre("prepare orig 3"));
  // LOADING with count 0, one state for each of the counts 1, 2 and 3, then FORM with the files.
  ASSERT_EQ(rec.Count(), 5u);
  // The index equals the count here; state 3 has all files prepared but is still LOADING.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.State(i)->phase(), SHARE_BOTTOM_SHEET_PHASE_LOADING);
    EXPECT_EQ(rec.State(i)->native_share_prepared_count(), static_cast<int64_t>(i));
  }
  auto s = rec.Last();
  EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_FORM);
  EXPECT_EQ(s->native_share_prepared_count(), 3);
  EXPECT_EQ(s->native_share_seq(), 1);
  ASSERT_EQ(s->native_share_files_size(), 3);
  EXPECT_EQ(s->native_share_files(1).path(), "/tmp/share/2.jpg");
  EXPECT_EQ(s->native_share_files(1).size(), 200);

  // Failing on the second of three files: RESULT with that error, -1, no files.
  delegate->failAt = 2;
  nativeShare();
  // Three more states: LOADING with 0, progress 1 and the failure.
  ASSERT_EQ(rec.Count(), 8u);
  EXPECT_EQ(rec.State(5)->native_share_prepared_count(), 0);
  // The three files of the first run are gone as soon as the second starts, so a failure cannot
  // leave them on offer.
  EXPECT_THAT(rec.State(5)->native_share_files(), IsEmpty());
  EXPECT_EQ(rec.State(6)->native_share_prepared_count(), 1);
  s = rec.Last();
  EXPECT_EQ(s->phase(), SHARE_BOTTOM_SHEET_PHASE_RESULT);
  EXPECT_EQ(s->error_message(), "file 2 failed");
  EXPECT_EQ(s->native_share_prepared_count(), -1);
  EXPECT_EQ(s->native_share_seq(), 1);
  EXPECT_THAT(s->native_share_files(), IsEmpty());
  EXPECT_TRUE(rec.Unchanged());

  // Without a delegate: nothing.
  vm->SetDelegate(nullptr);
  nativeShare();
  // The ids are still selected, so only the missing delegate can have stopped the call.
  EXPECT_EQ(rec.Count(), 8u);
}

}  // namespace
}  // namespace orvanta::viewmodels
