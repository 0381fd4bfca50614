/*
 * Exercises the upload view model through its public operations, with a clock that moves only when
 * a test advances it. A recorder registered on the model keeps the delivered states, so tests can
 * tell what was notified from what a direct `Render` returns. The cases cover progress throttling,
 * the two-second display of finished items, counting, clamping, list order and the encoded
 * snapshot. Tables of steps or totals are used where several inputs share one procedure.
 */
#include "viewmodels/upload_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "utils/clock_testing.h"
#include "utils/error_testing.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using clock_testing::SettableClock;
using view_model_testing::StateRecorder;

// The operations take states as `int64_t`, so the enum values are converted once here.
constexpr int64_t kDone = UPLOAD_ITEM_STATE_DONE;
constexpr int64_t kFailed = UPLOAD_ITEM_STATE_FAILED;
constexpr int64_t kPending = UPLOAD_ITEM_STATE_PENDING;
constexpr int64_t kUploading = UPLOAD_ITEM_STATE_UPLOADING;
constexpr int64_t kProcessing = UPLOAD_ITEM_STATE_PROCESSING;
constexpr int64_t kIndexing = UPLOAD_ITEM_STATE_INDEXING;

// Member order matters: the model is built with the clock, and the recorder is attached to the
// model, so each must be declared after what it uses.
class UploadViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(Time::Unix(1700000000, 0));
  std::shared_ptr<UploadViewModel> vm = NewUploadViewModel(clock);
  StateRecorder<UploadViewModelSnapshot> rec{*vm};

  // Adds an item of size 10 with no byte counts; the size does not feed the percent or the shown
  // sizes.
  void add(int64_t id, int64_t state) { vm->AddItem(id, 0, state, "IMG_" + std::to_string(id) + ".jpg", "/p", 10); }

  // The ids in rendered order, so one comparison checks both which items are listed and how they
  // are sorted.
  static std::vector<int64_t> ids(const UploadViewModel::State& s) {
    std::vector<int64_t> out;
    for (const auto& item : s->items()) out.push_back(item.id());
    return out;
  }
};

// Each step advances the clock, reports progress and states whether exactly one notification must
// follow. In the 250 ms case the reports come at 0, 100, 200, 260, 509 and 510 ms: the fourth is
// 260 ms after the first notification, the fifth only 249 ms after the fourth, and the last
// exactly 250 ms after it. In the case where nothing shown changes, 1536 and 1540 of 10240 both
// give 15 percent and the same size text, so even five seconds do not bring a notification.
TEST_F(UploadViewModelTest, ProgressIsThrottledExceptForVisibleJumps) {
  struct step {
    int64_t advanceMs, uploaded, total;
    bool wantNotify;
  };
  // A named sequence run against one item; later steps depend on the counts and the notification
  // time left by earlier ones.
  struct testCase {
    const char* name;
    std::vector<step> steps;
  };
  const std::vector<testCase> cases = {
      {"completion at once, clamped to the total", {{0, 50, 100, true}, {100, 150, 100, true}}},
      {"at most one per 250 ms",
       {{0, 10, 100, true},
        {100, 20, 100, false},
        {100, 30, 100, false},
        {60, 40, 100, true},
        {249, 41, 100, false},
        {1, 42, 100, true}}},
      {"a new total and a restart at once", {{0, 10, 100, true}, {10, 20, 200, true}, {10, 5, 200, true}}},
      {"first bytes at once after zero", {{0, 0, 100, true}, {10, 10, 100, true}}},
      {"nothing shown changed, whatever the time", {{0, 1536, 10240, true}, {5000, 1540, 10240, false}}},
      {"negative counts are zero", {{0, 10, 100, true}, {1000, -7, -1, true}, {1000, -5, 0, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new model for each case, so no counts or throttle times carry over. The clock is shared
    // and keeps its time, which is harmless as only differences matter.
    auto model = NewUploadViewModel(clock);
    StateRecorder<UploadViewModelSnapshot> r(*model);
    model->AddItem(1, 0, kUploading, "a.jpg", "", 0);
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      const step& s = tc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      clock->Advance(milliseconds(s.advanceMs));
      // Comparing the difference with exactly 1 or 0 also catches a report that notifies twice.
      const std::size_t before = r.Count();
      model->SetItemProgress(1, s.uploaded, s.total);
      EXPECT_EQ(r.Count() - before, s.wantNotify ? 1u : 0u);
      // Silent reports are stored all the same.
      const auto state = model->Render();
      const auto& item = state->items(0);
      const int64_t total = std::max<int64_t>(s.total, 0);
      // Repeats the model's clamping: 150 of 100 is expected as 100, and -7 with total -1 as 0 of
      // 0.
      const int64_t uploaded = std::max<int64_t>(total > 0 ? std::min(s.uploaded, total) : s.uploaded, 0);
      EXPECT_EQ(item.uploaded_bytes(), uploaded);
      EXPECT_EQ(item.total_bytes(), total);
    }
  }
}

TEST_F(UploadViewModelTest, ItemShowsPercentAndSizes) {
  add(1, kUploading);
  EXPECT_EQ(vm->Render()->items(0).uploaded_bytes_human(), "");
  EXPECT_EQ(vm->Render()->items(0).total_bytes_human(), "");
  // With a total known, zero uploaded bytes are shown as a size instead of an empty text.
  vm->SetItemProgress(1, 0, 10240);
  EXPECT_EQ(rec.Last()->items(0).uploaded_bytes_human(), "0 B");
  // The clock has not moved since the last notification; this one passes because the count leaves
  // zero.
  vm->SetItemProgress(1, 1536, 10240);
  const auto state = rec.Last();
  const auto& item = state->items(0);
  EXPECT_EQ(item.progress(), 15);
  EXPECT_EQ(item.uploaded_bytes_human(), "1.5 kB");
  EXPECT_EQ(item.total_bytes_human(), "10 kB");
  vm->SetItemProgress(9, 5, 10);  // unknown id: nothing
  // One notification from `add` and two from the progress reports; the unknown id adds none.
  EXPECT_EQ(rec.Count(), 3u);
  EXPECT_TRUE(rec.Unchanged());
}

// Item 1 has no total and reaches 100 percent through its state alone, while item 2 stands at 40
// of 100 and is filled up to 100 bytes when it becomes DONE.
TEST_F(UploadViewModelTest, DoneItemShowsFullAndLeavesAfterTwoSeconds) {
  vm->SetTotalItems(2);
  add(1, kUploading);
  add(2, kUploading);
  vm->SetItemProgress(2, 40, 100);
  vm->SetItemState(1, kDone);  // total never known
  vm->SetItemState(2, kDone);
  const int64_t doneAt = clock->Now().UnixMilli();
  auto s = rec.Last();
  ASSERT_EQ(s->items_size(), 2);
  for (const auto& item : s->items()) {
    EXPECT_EQ(item.progress(), 100);
    EXPECT_EQ(item.finished_at(), doneAt);
  }
  EXPECT_EQ(s->items(1).uploaded_bytes(), 100);
  EXPECT_EQ(s->items(1).uploaded_bytes_human(), "100 B");
  EXPECT_EQ(s->finished_items(), 2);

  clock->Advance(std::chrono::seconds(1));
  vm->SetItemState(1, kDone);  // repeated: neither counted nor moved
  EXPECT_EQ(rec.Last()->finished_items(), 2);
  EXPECT_EQ(rec.Last()->items(0).finished_at(), doneAt);

  // Together with the second above, the clock is now exactly two seconds past `doneAt`. Had the
  // repeated DONE renewed the time, item 1 would still be listed one millisecond later.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(vm->Render()->items_size(), 2) << "exactly two seconds later still listed";
  clock->Advance(milliseconds(1));
  EXPECT_EQ(vm->Render()->items_size(), 0);
  // Leaving the list does not lower the count.
  EXPECT_EQ(vm->Render()->finished_items(), 2);
  EXPECT_TRUE(rec.Unchanged());
}

// Items 1 (failed), 2 (done) and 3 (handed back) count once each, giving 3 of 4, 75 percent and 1
// pending. Adding an item as PENDING counts nothing; only setting it back to PENDING does.
TEST_F(UploadViewModelTest, CountersCountEachItemOnce) {
  vm->SetRunning(true);
  vm->SetTotalItems(4);
  for (int64_t id = 1; id <= 4; ++id) add(id, kPending);
  vm->SetItemError(1, "no space");
  vm->SetItemError(1, "still no space");  // already FAILED: not counted again
  vm->SetItemState(2, kDone);
  vm->SetItemError(2, "confirm failed");  // was DONE: not counted again
  vm->SetItemState(3, kPending);          // handed back: counted and gone
  vm->SetItemError(9, "unknown");         // notifies, changes nothing
  auto s = rec.Last();
  EXPECT_EQ(s->total_items(), 4);
  EXPECT_EQ(s->finished_items(), 3);
  EXPECT_EQ(s->pending_items(), 1);
  EXPECT_EQ(s->progress(), 75);
  EXPECT_TRUE(s->running());
  EXPECT_FALSE(s->finished());
  // Item 3 has left; PENDING item 4 ranks before the two FAILED ones, which follow by id.
  EXPECT_THAT(ids(s), ElementsAre(4, 1, 2));
  EXPECT_EQ(s->items(1).error_message(), "still no space");
  EXPECT_EQ(s->items(2).state(), UPLOAD_ITEM_STATE_FAILED);
  EXPECT_EQ(s->items(2).error_message(), "confirm failed");

  vm->SetItemState(1, kUploading);  // a retry clears the error
  // Item 1 is now first, since UPLOADING ranks before the PENDING item 4.
  EXPECT_EQ(rec.Last()->items(0).error_message(), "");
  vm->SetItemError(1, "again");

  vm->SetFinished();
  s = rec.Last();
  EXPECT_THAT(ids(s), ElementsAre(1, 2)) << "only failed items stay";
  EXPECT_EQ(s->finished_items(), 4);
  EXPECT_EQ(s->pending_items(), 0);
  EXPECT_EQ(s->progress(), 100);
  EXPECT_TRUE(s->finished());

  // An empty batch shows 0 percent although nothing is pending, because progress is computed only
  // for a positive total.
  vm->SetTotalItems(0);
  s = rec.Last();
  EXPECT_EQ(s->items_size(), 0);
  EXPECT_EQ(s->progress(), 0);
  EXPECT_FALSE(s->finished());
  EXPECT_TRUE(s->running()) << "a new batch keeps the running flag";
  EXPECT_TRUE(rec.Unchanged());
}

// Takes one item to DONE by each route and expects the same count, finish time and expiry; only
// the `already_uploaded` mark differs.
TEST_F(UploadViewModelTest, AlreadyUploadedItemCountsAndLeavesAsADoneOne) {
  vm->SetRunning(true);
  vm->SetTotalItems(2);
  add(1, kPending);
  add(2, kPending);
  vm->SetItemState(1, kDone);
  vm->SetItemAlreadyUploaded(2);
  vm->SetItemAlreadyUploaded(2);  // repeated: not counted again
  vm->SetItemAlreadyUploaded(9);  // unknown: notifies, changes nothing
  auto s = rec.Last();
  ASSERT_EQ(s->items_size(), 2);
  EXPECT_FALSE(s->items(0).already_uploaded());
  EXPECT_TRUE(s->items(1).already_uploaded());
  EXPECT_EQ(s->items(1).state(), UPLOAD_ITEM_STATE_DONE);
  EXPECT_EQ(s->items(1).progress(), 100);
  EXPECT_EQ(s->items(1).finished_at(), clock->Now().UnixMilli());
  EXPECT_EQ(s->finished_items(), 2);
  EXPECT_EQ(s->pending_items(), 0);
  EXPECT_EQ(s->progress(), 100) << "the run reaches its end while it still runs";
  EXPECT_TRUE(s->running());

  // One millisecond past the two seconds, as the limit itself still lists the items.
  clock->Advance(std::chrono::milliseconds(2001));
  EXPECT_EQ(vm->Render()->items_size(), 0);
  EXPECT_TRUE(rec.Unchanged());
}

// Checks the clamping done while rendering. For 1 of 3, 100 / 3 rounds down to 33; for 3 of 2, the
// finished count is cut to 2; a total of -1 is passed through as it is, with 0 pending and 0
// percent.
TEST_F(UploadViewModelTest, BatchCountersStayInRange) {
  struct testCase {
    int64_t total;
    int finishedItems;  // items set DONE
    int32_t wantFinished, wantPending, wantProgress;
  };
  const std::vector<testCase> cases = {
      {3, 1, 1, 2, 33},
      {2, 3, 2, 0, 100},  // more processed than the batch holds
      {-1, 1, 1, 0, 0},   // a negative total
      {0, 0, 0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.total) + " " + std::to_string(tc.finishedItems));
    auto model = NewUploadViewModel(clock);
    model->SetTotalItems(tc.total);
    for (int id = 1; id <= tc.finishedItems; ++id) {
      model->AddItem(id, 0, kUploading, "n", "", 0);
      // Each id is new and goes from UPLOADING to DONE, so it adds exactly one to the processed
      // count.
      model->SetItemState(id, kDone);
    }
    const auto s = model->Render();
    EXPECT_EQ(s->total_items(), tc.total);
    EXPECT_EQ(s->finished_items(), tc.wantFinished);
    EXPECT_EQ(s->pending_items(), tc.wantPending);
    EXPECT_EQ(s->progress(), tc.wantProgress);
  }
}

TEST_F(UploadViewModelTest, ListOrderIsByStateThenId) {
  // Added as DONE rather than changed to it, so the item has no finish time and does not expire.
  add(1, kDone);
  add(2, kFailed);
  add(5, kUploading);
  add(3, kPending);
  add(4, kUploading);
  EXPECT_THAT(ids(vm->Render()), ElementsAre(4, 5, 3, 1, 2));

  add(9, kProcessing);
  add(8, kIndexing);
  add(6, 7);  // unknown state: shown UNSPECIFIED, ranked with PENDING
  const auto s = vm->Render();
  // Items 3 and 6 share a rank and are ordered by id, which puts the unknown state at index 5.
  EXPECT_THAT(ids(s), ElementsAre(9, 4, 5, 8, 3, 6, 1, 2));
  EXPECT_EQ(s->items(5).state(), UPLOAD_ITEM_STATE_UNSPECIFIED);

  vm->RemoveItem(5);
  // An unknown id still notifies, so the state read next comes from this call and must equal the
  // one after removing item 5.
  vm->RemoveItem(42);
  EXPECT_THAT(ids(rec.Last()), ElementsAre(9, 4, 8, 3, 6, 1, 2));
}

// Broken bytes are placed in a name, a reference and an error text. The two adjacent bad bytes in
// the name become a single replacement character, and the lone lead byte before "(" is replaced
// while the bracket is kept.
TEST_F(UploadViewModelTest, SnapshotBytesDecodeToTheRenderWithRepairedTexts) {
  vm->SetTotalItems(2);
  vm->AddItem(1, 1, kUploading, "clip\xff\xfe.mov", "/media/\xc3(x.mov", 123);
  vm->SetItemProgress(1, 10, 20);
  vm->AddItem(2, 0, kPending, "b.jpg", "", 0);
  vm->SetItemError(2, "open \"/m/\xff.jpg\": denied");
  auto bytes = vm->GetSnapshotBytes();
  ASSERT_OK(bytes);
  UploadViewModelSnapshot decoded;
  ASSERT_TRUE(decoded.ParseFromString(*bytes));
  // The clock stands still and nothing changes in between, so the decoded bytes and a fresh render
  // must agree in every field.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, *vm->Render()));
  ASSERT_EQ(decoded.items_size(), 2);
  EXPECT_EQ(decoded.items(0).name(), "clip\uFFFD.mov");
  EXPECT_EQ(decoded.items(0).local_reference(), "/media/\uFFFD(x.mov");
  EXPECT_EQ(decoded.items(0).type(), 1);
  EXPECT_EQ(decoded.items(0).size(), 123);
  EXPECT_EQ(decoded.items(0).progress(), 50);
  EXPECT_EQ(decoded.items(1).error_message(), "open \"/m/\uFFFD.jpg\": denied");
}

}  // namespace
}  // namespace orvanta::viewmodels
