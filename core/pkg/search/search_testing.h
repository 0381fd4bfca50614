// Test support for the search index: the repository fixture over a migrated library with media
// rows, an indexer whose answers a test scripts, and an observer that keeps every report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models.h"
#include "db/repo_testing.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "search/indexer.h"

namespace orvanta::search::search_testing {

// An indexer that records the media it sees and answers through `run` (no labels when unset).
class ScriptedIndexer final : public Indexer {
 public:
  using Run = std::function<Result<std::vector<SearchLabel>>(const Context&, const db::Medium&)>;

  ScriptedIndexer(int id, std::string name, bool usesAI, Run run = {})
      : id_(id), name_(std::move(name)), ai_(usesAI), run_(std::move(run)) {}

  int ID() const override { return id_; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations&) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(medium.ID);
    }
    if (!run_) return std::vector<SearchLabel>{};
    return run_(ctx, medium);
  }
  std::string Name() const override { return name_; }
  bool UsesAI() const override { return ai_; }
  Error Unavailable() const override {
    std::lock_guard lock(mu_);
    return unavailable_;
  }

  // What Unavailable answers from now on.
  void SetUnavailable(Error why) {
    std::lock_guard lock(mu_);
    unavailable_ = std::move(why);
  }
  std::vector<int64_t> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const int id_;
  const std::string name_;
  const bool ai_;
  const Run run_;
  mutable std::mutex mu_;
  std::vector<int64_t> seen_;
  Error unavailable_;
};

class RecordingObserver final : public IndexObserver {
 public:
  void SetPending(std::string_view label, int pending) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(std::string(label), pending);
  }
  std::vector<std::pair<std::string, int>> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, int>> reports_;
};

class SearchFixture : public db::repo_testing::RepoFixture {
 protected:
  // A photo row of state 1 with the given capture time ("YYYY-MM-DD HH:MM:SS±hh:mm", none when
  // absent) and metadata bytes (any bytes put it into the work lists).
  int64_t AddMedium(std::optional<std::string> ts, std::optional<Bytes> meta = Bytes{1}, int64_t type = 0,
                    std::optional<std::string> localReference = std::nullopt) {
    static int n = 0;
    n++;
    return Scalar<int64_t>(
        "INSERT INTO media (sha1, file_name, type, state, ts, meta_data, from_share, local_reference) "
        "VALUES (?, ?, ?, 1, ?, ?, 0, ?) RETURNING id",
        Bytes{uint8_t(n), uint8_t(n >> 8), 9}, "m" + std::to_string(n) + ".jpg", type, ts, meta, localReference);
  }

  // The row as the repository reads it (through the work list of a type nothing indexes).
  db::Medium Row(int64_t id) {
    auto all = repo->GetNotIndexedMediaItems(ctx, 99);
    EXPECT_OK(all);
    if (all) {
      for (const db::Medium& m : *all) {
        if (m.ID == id) return m;
      }
    }
    ADD_FAILURE() << "no medium " << id;
    return {};
  }

  std::vector<int64_t> WorkList(int type) {
    std::vector<int64_t> ids;
    auto list = repo->GetNotIndexedMediaItems(ctx, type);
    EXPECT_OK(list);
    if (list) {
      for (const db::Medium& m : *list) ids.push_back(m.ID);
    }
    return ids;
  }

  // (language, type, text, order, visible) of every label row, in id order.
  std::vector<std::tuple<int64_t, int64_t, std::string, int64_t, bool>> LabelRows() {
    std::vector<std::tuple<int64_t, int64_t, std::string, int64_t, bool>> out;
    auto rows = lib.Db().QueryContext(
        ctx, "SELECT language, label_type, text, autocomplete_order, visible FROM search_label ORDER BY id");
    EXPECT_OK(rows);
    if (!rows) return out;
    while (rows->Next()) {
      int64_t language = 0, type = 0, order = 0;
      std::string text;
      bool visible = false;
      EXPECT_OK(rows->Scan(language, type, text, order, visible));
      out.emplace_back(language, type, text, order, visible);
    }
    return out;
  }

  int64_t Relations(int64_t mediaId) {
    return Scalar<int64_t>("SELECT count(*) FROM search_label_media WHERE media_id = ? AND state = 0", mediaId);
  }

  std::shared_ptr<i18n::Translations> EnglishTranslations() {
    auto t = std::make_shared<i18n::Translations>();
    t->SetLocale("en");
    return t;
  }
};

}  // namespace orvanta::search::search_testing
