// Test support: a core over the logged-in library with labelled media, persons and their faces,
// and the registry's two search view models loaded through delegates that count their loads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/search_area/search_area.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "viewmodels/search_categories_view_model.h"

namespace orvanta::core::search_core_testing {

// The overview's delegate: each load asks the search area and counts.
class countingCategoriesDelegate final : public viewmodels::SearchCategoriesDelegate {
 public:
  explicit countingCategoriesDelegate(SearchArea& search) : search_(search) {}
  Result<std::vector<viewmodels::SearchCategoryData>> LoadSearchCategories() override {
    loads++;
    auto got = search_.loadSearchCategories(Context::Background());
    if (!got) return Fail(got.error());
    std::vector<viewmodels::SearchCategoryData> out;
    for (const SearchCategory& c : got->Items) out.push_back({.ID = c.Id, .Name = c.Name, .Samples = {}});
    return out;
  }
  Error RunIndexer(const Context&, viewmodels::IndexerProgressFunc) override { return Error("no indexer here"); }

  std::atomic<int> loads = 0;

 private:
  SearchArea& search_;
};

// The detail's delegate: each load asks the search area and counts.
class countingDetailDelegate final : public viewmodels::SearchCategoryDetailDelegate {
 public:
  explicit countingDetailDelegate(SearchArea& search) : search_(search) {}
  Result<std::vector<viewmodels::SearchSampleData>> LoadSearchSamples(const std::string& id) override {
    loads++;
    auto got = search_.loadSearchSamples(Context::Background(), id);
    if (!got) return Fail(got.error());
    std::vector<viewmodels::SearchSampleData> out;
    for (const SearchSample& s : got->Items) {
      out.push_back({.ID = s.Id,
                     .Name = s.Name,
                     .ItemCount = int32_t(s.ItemCount),
                     .ThumbFile = s.ThumbFile,
                     .MediaID = s.MediaId,
                     .Query = s.Query});
    }
    return out;
  }
  Error MergePersons(const std::vector<int64_t>& ids) override {
    return search_.applyPersonMerge(Context::Background(), ids);
  }
  Error RenameSearchSample(int64_t id, const std::string& name) override {
    return search_.applyPersonRename(Context::Background(), id, name);
  }

  std::atomic<int> loads = 0;

 private:
  SearchArea& search_;
};

class SearchCoreTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    if (HasFatalFailure()) return;
    // Media actions start sync passes; offline they end at their first step.
    platform->offline = true;
  }

  db::Db& Library() { return *lib->di->Db.Get(); }
  SearchArea& Search() { return core_testing::CoreAccess::Search(*core); }
  i18n::Translations& Translations() { return *lib->di->Translations.Get(); }
  void FaceRecognition(bool on) {
    ASSERT_OK(lib->repo->SetSetting(lib->ctx, "feature_face_recognition", on ? "true" : "false"));
  }

  // A photo in state 1; hidden when asked.
  int64_t Photo(bool hidden = false) {
    const int64_t id = Seed(0, std::nullopt, std::nullopt);
    if (hidden) {
      EXPECT_OK(Library().ExecContext(lib->ctx, "UPDATE media SET hidden = 1 WHERE id = ?", id));
    }
    return id;
  }
  // A visible label of the type and language on each medium.
  void Label(int64_t type, int64_t language, const std::string& text, const std::vector<int64_t>& media) {
    for (int64_t m : media) {
      ASSERT_OK(lib->repo->InsertSearchLabelsForMedium(
          lib->ctx, m, {db::MediumLabel{.Language = language, .LabelType = type, .Text = text, .Visible = true}}));
    }
  }
  int64_t Person(const std::string& name) {
    auto c = lib->repo->InsertCluster(lib->ctx, name);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? c->ID : 0;
  }
  // A face with the id on the medium, in the person (0: none), its box the middle half.
  void Face(int64_t id, int64_t medium, int64_t person) {
    db::FaceEmbedding f;
    f.ID = id;
    f.MediaID = medium;
    f.Embedding = std::vector<float>(128, 0.0f);
    f.Embedding[id % 128] = 1.0f;
    f.Model = 1;
    f.MinX = f.MinY = 0.25;
    f.Width = f.Height = 0.5;
    f.Representation = "1920le";
    if (person != 0) f.ClusterID = person;
    ASSERT_OK(lib->repo->InsertFaceEmbeddingsBulk(lib->ctx, {f}, false));
  }
  void Thumbnail(int64_t person, int64_t face) {
    ASSERT_OK(lib->repo->SetFaceClusterThumbnail(lib->ctx, face, person, false));
  }

  std::string Query(const std::string& sql) {
    std::string out;
    EXPECT_OK(Library().QueryRowContext(lib->ctx, sql).Scan(out));
    return out;
  }
  // The persons and faces as one text, to see that nothing changed.
  std::string PersonsAndFaces() {
    return Query(
        "SELECT COALESCE((SELECT group_concat(id || ':' || name || ':' || hidden || ':' || "
        "COALESCE(thumbnail_id, '-') || ':' || state, ';') FROM clusters), '') || '|' || "
        "COALESCE((SELECT group_concat(id || ':' || cluster_id, ';') FROM face_embeddings), '') || '|' || "
        "COALESCE((SELECT group_concat(face_id || ':' || cluster_id, ';') FROM face_cluster_exclusions), '')");
  }

  // The reasons the search-sample caches were emptied for, in order.
  std::vector<std::string> Invalidations() {
    std::vector<std::string> out;
    for (const std::string& l : LinesWith("invalidated search sample viewmodel caches")) {
      auto at = l.find("reason=");
      std::string reason = at == std::string::npos ? l : l.substr(at + 7);
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '"')) reason.pop_back();
      if (!reason.empty() && reason.front() == '"') reason.erase(0, 1);
      out.push_back(reason);
    }
    return out;
  }

  // The registry's search view models over counting delegates, each loaded once (the overview,
  // and the detail of category).
  void LoadViews(const std::string& category) {
    auto vms = core->GetViewModels();
    categories = std::make_shared<countingCategoriesDelegate>(Search());
    detail = std::make_shared<countingDetailDelegate>(Search());
    vms->SearchCategoriesViewModel->SetDelegate(categories);
    vms->SearchCategoryDetailViewModel->SetDelegate(detail);
    detailCategory = category;
    Reload();
  }
  // Shows both views again: a view whose cache is current asks its delegate nothing.
  void Reload() {
    auto vms = core->GetViewModels();
    vms->SearchCategoriesViewModel->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
    vms->SearchCategoryDetailViewModel->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORY_DETAIL, detailCategory);
  }
  // The names the detail view shows.
  std::vector<std::string> DetailNames() {
    std::vector<std::string> out;
    auto state = core->GetViewModels()->SearchCategoryDetailViewModel->Render();
    for (const auto& s : state->samples()) out.push_back(s.name());
    return out;
  }

  std::shared_ptr<countingCategoriesDelegate> categories;
  std::shared_ptr<countingDetailDelegate> detail;
  std::string detailCategory;
};

}  // namespace orvanta::core::search_core_testing
