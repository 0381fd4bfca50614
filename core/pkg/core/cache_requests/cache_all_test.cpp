/*
 * Runs CacheAllReps against a library whose service is a fake, and checks the observer's events,
 * the entries in the access cache and the number of download-URL requests. The fixture puts media
 * on the service and seeds their rows, while a recording observer keeps each event as text and can
 * act in the middle of a run through its hook. The parameterised suites cover the four accepted
 * representations and the refusals. Single tests cover a medium deleted after the scan, a failed
 * item, cancellation and a broken listing. Expectations that depend on order are built from the
 * repository's own listing, not from the order of seeding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/task_observer_testing.h"
#include "core/media_core_testing.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using media_core_testing::BytesOf;
using media_core_testing::MediaCoreTest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using recordingTaskObserver = task_observer_testing::RecordingTaskObserver;

class CacheAllTest : public MediaCoreTest {
 protected:
  // The text carries both the representation and the service id, so bytes stored under the wrong
  // key cannot pass for the right ones.
  static std::string content(int64_t remoteID, const std::string& rep) {
    return fmt::format("{} of {} from the service", rep, remoteID);
  }

  // Photos on the service with the representation stored, and their library rows; the new ids.
  std::vector<int64_t> Uploaded(std::vector<int64_t> remoteIDs, const std::string& rep) {
    // The ids come back in the order of remoteIDs, so ids[i] belongs to remoteIDs[i]; the tests
    // rely on that pairing to work out the expected bytes.
    std::vector<int64_t> ids;
    for (int64_t remote : remoteIDs) {
      Upload(remote, {{rep, content(remote, rep)}});
      ids.push_back(Seed(0, std::nullopt, remote));
    }
    return ids;
  }

  // The listing's order, which the operation follows.
  std::vector<int64_t> Listing() { return lib->repo->GetCacheableMedia(lib->ctx).value(); }
  // The position (from 1) of id in the listing.
  int64_t PositionOf(int64_t id) {
    // An id that is not listed gives the size plus one, so this has to be asked while the row
    // still exists.
    auto all = Listing();
    return std::find(all.begin(), all.end(), id) - all.begin() + 1;
  }

  // An original's key includes a file name, so "photo.jpg" has to match the name the seeded media
  // have; with another name the lookups would miss entries that were stored.
  cache::Key KeyOf(const std::string& rep, int64_t id) {
    return rep == "orig" ? cache::NewOrigKey(id, "photo.jpg") : cache::NewPhotoRepKey(rep, id);
  }
  // Gives nullopt when the entry cannot be read, which keeps a missing entry apart from one stored
  // with no bytes.
  std::optional<std::string> Stored(const std::string& rep, int64_t id) {
    auto bytes = cache::GetByteSlice(*lib->accessCache, KeyOf(rep, id));
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  // The count covers the whole test, not one run, so a second run that fetches nothing leaves it
  // unchanged.
  size_t Downloads() { return lib->fake.RequestsTo("GET", "/api/v1/media/url").size(); }

  Error Run(const std::string& rep, recordingTaskObserver& observer) {
    return core->CacheAllReps(NewCoreContext(), rep, observer);
  }
};

class CacheAllRepTest : public CacheAllTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CacheAllRepTest, StoresEachMissingEntryCountingFromOneAndThenFindsAllStored) {
  const std::string rep = GetParam();
  const std::vector<int64_t> remotes = {8001, 8002, 8003};
  const std::vector<int64_t> ids = Uploaded(remotes, rep);
  // This row has a file path but no service id, so the listing leaves it out and the total below
  // is 3, not 4.
  const int64_t localOnly = Seed(0, "/nowhere/photo.jpg", std::nullopt);

  recordingTaskObserver observer;
  ASSERT_OK(Run(rep, observer));
  // The counts start from 1 here, unlike those of cacheItems, which start from 0.
  EXPECT_THAT(observer.Events(), ElementsAre("message Scanning", "total 3", "finished 1", "finished 2", "finished 3"));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Stored(rep, ids[i]), content(remotes[i], rep));
  // The recorded size is that of the stored bytes: for "1920le" the text "1920le of 8001 from the
  // service" gives 31.
  EXPECT_EQ(lib->accessCache->Size(KeyOf(rep, ids[0])), int64_t(content(remotes[0], rep).size()));
  EXPECT_FALSE(lib->accessCache->Has(KeyOf(rep, localOnly))) << "a medium without a service id is not cacheable";
  EXPECT_EQ(Downloads(), 3u);
  EXPECT_THAT(LinesWith("called CacheAllReps"), ElementsAre(AllOf(HasSubstr("level=DEBUG"), HasSubstr("rep=" + rep))));

  recordingTaskObserver again;
  ASSERT_OK(Run(rep, again));
  // With every entry present the scan leaves nothing, so the total is 0, no "finished" follows and
  // the download count stays at 3.
  EXPECT_THAT(again.Events(), ElementsAre("message Scanning", "total 0"));
  EXPECT_EQ(Downloads(), 3u);
}

// "orig" is the odd one out: its key is made by NewOrigKey, those of the other three by
// NewPhotoRepKey.
INSTANTIATE_TEST_SUITE_P(Reps, CacheAllRepTest, ::testing::Values("orig", "1920le", "250h", "150sq"));

TEST_F(CacheAllTest, AnOriginalWhoseMediumGoesAfterTheScanIsSkippedWithItsNumber) {
  const std::vector<int64_t> ids = Uploaded({8201, 8202, 8203}, "orig");
  const int64_t gone = ids[1];
  // Taken before the run, because the hook below deletes the row and the listing no longer has it
  // afterwards.
  const int64_t skipped = PositionOf(gone);

  recordingTaskObserver observer;
  observer.onEvent = [&](const std::string& e) {
    // The total is reported after the scan has chosen its items and before the first is fetched,
    // so the deletion falls exactly between the two. A failed ASSERT_OK leaves only this lambda,
    // not the test.
    if (e.starts_with("total")) {
      ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DELETE FROM media WHERE id = ?", gone));
    }
  };
  ASSERT_OK(Run("orig", observer));

  std::vector<std::string> want = {"message Scanning", "total 3"};
  for (int64_t j = 1; j <= 3; ++j) {
    // The skipped item uses up its number: if the deleted medium was second in the listing, the
    // events are "finished 1" and "finished 3".
    if (j != skipped) want.push_back("finished " + std::to_string(j));
  }
  EXPECT_THAT(observer.Events(), ElementsAreArray(want));
  EXPECT_EQ(Stored("orig", ids[0]), content(8201, "orig"));
  EXPECT_EQ(Stored("orig", ids[2]), content(8203, "orig"));
  EXPECT_EQ(Stored("orig", gone), std::nullopt);
  // Only the two remaining media are fetched; the deleted one is dropped before its bytes are
  // asked for.
  EXPECT_EQ(Downloads(), 2u);
}

TEST_F(CacheAllTest, TheFirstFailedItemEndsTheRunAndALaterRunSkipsWhatWasStored) {
  const std::vector<int64_t> ids = Uploaded({8301, 8302, 8303}, "250h");
  const std::vector<int64_t> order = Listing();
  // The second medium in the listing has no such representation on the service.
  lib->fake.WithState([&](fake::FakeState& s) {
    // Finds the service id behind order[1]. Uploaded keeps the order, so ids[i] has service id
    // 8301 + i; if ids[2] is second in the listing, "8303/250h" is erased.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == order[1]) s.storage.objects.erase(fmt::format("{}/250h", 8301 + i));
    }
  });

  recordingTaskObserver observer;
  Error err = Run("250h", observer);
  ASSERT_TRUE(err);
  // The failed item gets no "finished" event, so the last count reported is that of the last item
  // stored.
  EXPECT_THAT(observer.Events(), ElementsAre("message Scanning", "total 3", "finished 1"));
  EXPECT_TRUE(lib->accessCache->Has(KeyOf("250h", order[0])));
  EXPECT_FALSE(lib->accessCache->Has(KeyOf("250h", order[1])));
  EXPECT_FALSE(lib->accessCache->Has(KeyOf("250h", order[2])));
  // One request belongs to the stored item and one to the failed item; the third medium is never
  // asked for.
  EXPECT_EQ(Downloads(), 2u) << "nothing after the failed item is fetched";
  EXPECT_THAT(LinesWith("failed"), Contains(AllOf(HasSubstr("level=ERROR"), HasSubstr("name=CacheAllReps"))));

  // The missing item fails again; the stored one is not counted.
  recordingTaskObserver again;
  EXPECT_TRUE(Run("250h", again));
  // The item stored by the first run is filtered out, which leaves 2. The broken one now comes
  // first and fails before any count, adding a single request to the earlier two.
  EXPECT_THAT(again.Events(), ElementsAre("message Scanning", "total 2"));
  EXPECT_EQ(Downloads(), 3u);
}

TEST_F(CacheAllTest, CancellationComesBackAsTheSuppliersError) {
  const std::vector<int64_t> ids = Uploaded({8401}, "1920le");
  CoreContext ctx = NewCoreContext();
  recordingTaskObserver observer;
  observer.onEvent = [&](const std::string& e) {
    // Cancels after the scan and before the first item. The supplier's lookup of the medium then
    // finds nothing under the cancelled context, which is where the error below comes from.
    if (e.starts_with("total")) ctx.Cancel();
  };
  Error err = core->CacheAllReps(ctx, "1920le", observer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), fmt::format("no such media with id {} or ctx cancelled", ids[0]));
  EXPECT_THAT(observer.Events(), ElementsAre("message Scanning", "total 1"));
  EXPECT_EQ(Downloads(), 0u);
}

// One refused call: the representation asked for, the connection state and the exact error text
// expected.
struct RefusalCase {
  std::string label;
  std::string rep;
  bool offline;
  std::string error;
};

class CacheAllRefusalTest : public CacheAllTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CacheAllRefusalTest, FetchesNothingAndReportsNothing) {
  const RefusalCase& c = GetParam();
  // Leaves one medium whose entry is missing, so a call that got past the checks would have
  // something to download and the zero below proves a refusal.
  Uploaded({8501}, "150sq");
  platform->offline = c.offline;
  recordingTaskObserver observer;
  Error err = Run(c.rep, observer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), c.error);
  EXPECT_THAT(observer.Events(), IsEmpty());
  EXPECT_EQ(Downloads(), 0u);
}

// "OfflineBeforeTheName" is wrong in both ways and expects the connection error, which fixes the
// order of the two checks. The host names that RequestCache accepts are refused here.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CacheAllRefusalTest,
    ::testing::Values(RefusalCase{"Offline", "150sq", true, "need internet connection"},
                      RefusalCase{"OfflineBeforeTheName", "thumb_square", true, "need internet connection"},
                      RefusalCase{"HostAlias", "thumb_square", false, "invalid rep value: thumb_square"},
                      RefusalCase{"HostName", "large", false, "invalid rep value: large"},
                      RefusalCase{"Empty", "", false, "invalid rep value: "}),
    [](const auto& info) { return info.param.label; });

TEST_F(CacheAllTest, AFailedListingIsReturnedAsItIs) {
  Uploaded({8601}, "150sq");
  // With the table renamed the listing query itself fails. No event is expected, so the listing
  // has to come before the "Scanning" message.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE media RENAME TO media_elsewhere"));
  recordingTaskObserver observer;
  Error err = Run("150sq", observer);
  EXPECT_THAT(err.Text(), HasSubstr("no such table: media"));
  EXPECT_THAT(observer.Events(), IsEmpty());
  // The table has its own name again before the fixture's teardown runs.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "ALTER TABLE media_elsewhere RENAME TO media"));
}

}  // namespace
}  // namespace orvanta::core
