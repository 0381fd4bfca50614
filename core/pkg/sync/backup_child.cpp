// The child program of the kill test (backup_kill_test.cpp): the backup as the client runs it
// after a restart, in a process of its own that the test kills at any moment.
//
//   sync_backup_child <data folder> <service address>
//
// Builds the services through the container over the library in the data folder (its account
// stored by the test, the per-user key found through HOME), with the service client at the given
// address; pulls the account's media; then prepares, imports and uploads every queued row (-5),
// two at a time, as the upload loop does. Logs at INFO to standard error, with a line per step of
// each row so that the test can tell where a run was killed. Exit status: 0 when no row is left
// queued, 1 when a step failed, 2 when rows are left queued without a failure, 64 for a wrong
// command line, 70 when a service could not be built.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/service.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "sync/remote_sync.h"
#include "sync/upload_observer.h"
#include "sync/upload_service.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/slog.h"
#include "utils/wait_group.h"

namespace orvanta::sync {
namespace {

// Writes each step of an upload as a line.
class stepLog final : public UploadObserver {
 public:
  explicit stepLog(slog::Logger logger) : logger_(std::move(logger)) {}
  void Confirming(int64_t id) override { step("confirming", id); }
  void Error(int64_t id, const orvanta::Error& err) override {
    logger_.Error("upload failed", slog::Int64("id", id), slog::Err(err));
  }
  void Processing(int64_t id) override { step("processing", id); }
  void UploadProgress(int64_t, int64_t, int64_t) override {}
  void Uploaded(int64_t id) override { step("uploaded", id); }
  void Uploading(int64_t id) override { step("uploading", id); }

 private:
  void step(std::string_view what, int64_t id) { logger_.Info(what, slog::Int64("id", id)); }
  const slog::Logger logger_;
};

// One queued row through the pipeline: opened, imported (or folded into the row that already
// holds its content, or dropped with its vanished file), uploaded, released.
Error backUp(const Context& ctx, UploadService& uploads, UploadObserver& observer, const slog::Logger& logger,
             const db::Medium& row) {
  logger.Info("importing", slog::Int64("id", row.ID));
  auto source = uploads.PrepareUploadSource(row.ID, row.LocalReference.value_or(""));
  if (!source) return source.error();
  Error err;
  auto imported = uploads.ImportNotImportedMediaItem(ctx, row, {}, "all", *source);
  if (!imported) {
    err = imported.error();
  } else if (!*imported) {
    logger.Info("file gone", slog::Int64("id", row.ID));
  } else if ((*imported)->ID != row.ID) {
    logger.Info("merged", slog::Int64("id", row.ID), slog::Int64("into", (*imported)->ID));
  } else {
    db::Medium medium = **imported;
    err = uploads.UploadMediaItem(ctx, medium, observer, *source);
  }
  return JoinErrors({err, source->Release()});
}

int run(const Context& ctx, di::DI& container, const slog::Logger& logger) {
  // With an account stored, the account service hands its key to the service client.
  container.AccountService.Get();
  auto repo = container.Repo.Get();
  auto sync = container.RemoteSyncService.Get();
  Error pulled = sync->WithSyncLock(ctx, [&]() -> Error {
    auto stats = sync->SyncRemoteMediaChanges(ctx, nullptr, nullptr);
    return stats ? Error{} : stats.error();
  });
  if (pulled) {
    logger.Error("pull failed", slog::Err(pulled));
    return 1;
  }
  logger.Info("pulled");
  auto uploads = container.UploadService.Get();
  auto queued = repo->GetNotUploaded(ctx);
  if (!queued) {
    logger.Error("queue not read", slog::Err(queued.error()));
    return 1;
  }

  stepLog observer(logger);
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<Error> failures;
  WaitGroup workers;
  Executor threads(ctx);
  for (int w = 0; w < 2; w++) {
    workers.Add(1);
    Error started = threads.Go("backup", [&](const Context& wctx) {
      for (size_t i = next++; i < queued->size(); i = next++) {
        const db::Medium& row = (*queued)[i];
        if (Error err = backUp(wctx, *uploads, observer, logger, row)) {
          logger.Error("backup failed", slog::Int64("id", row.ID), slog::Err(err));
          std::lock_guard lock(mu);
          failures.push_back(std::move(err));
        }
      }
      workers.Done();
    });
    if (started) {
      workers.Done();
      failures.push_back(started);
    }
  }
  workers.Wait();
  threads.Close();
  if (!failures.empty()) return 1;

  auto left = repo->GetNotUploaded(ctx);
  if (!left || !left->empty()) {
    logger.Error("rows left queued", slog::Int64("count", left ? int64_t(left->size()) : -1));
    return 2;
  }
  logger.Info("done");
  return 0;
}

}  // namespace
}  // namespace orvanta::sync

int main(int argc, char** argv) {
  using namespace orvanta;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <service address>\n", argv[0]);
    return 64;
  }
  const slog::Logger logger(slog::NewTextHandler(slog::StderrWriter()));
  const Context ctx = Context::Background();
  std::shared_ptr<db::Db> db;
  int status = 70;
  try {
    auto platform = platform::NewDesktopPlatform("kill-test", argv[1], logger, false);
    auto container = di::NewDiWithOptions(ctx, platform, {.Logger = logger, .ServiceAddress = argv[2]});
    db = container->Db.Get();
    status = sync::run(ctx, *container, logger);
  } catch (const std::exception& e) {
    logger.Error("failed to build the services", slog::String("err", e.what()));
  }
  if (db) {
    if (Error err = db->Close()) {
      logger.Error("failed to close the library", slog::Err(err));
      if (status == 0) status = 1;
    }
  }
  return status;
}
