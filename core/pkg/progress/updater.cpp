/*
 * Each Sub call returns a fresh, non-null NilUpdater whatever the share.
 */
#include "progress/updater.h"

namespace orvanta::progress {

std::shared_ptr<Updater> NilUpdater::Sub(double) { return std::make_shared<NilUpdater>(); }

}  // namespace orvanta::progress
