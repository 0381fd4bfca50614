#include "viewmodels/viewer_viewmodel.h"

namespace orvanta::viewmodels {

std::vector<ViewerAction> viewerViewModel::availableActionsLocked() const {
  const ViewerItemInfo& info = state_.itemInfo;
  const bool albumActions = state_.collectionID != 0 && state_.canModifyCol;
  std::vector<ViewerAction> out;
  if (!info.OwnedByMe) {
    // Removing another account's medium or making it the cover only means something in an album
    // that may be changed.
    out.push_back(VIEWER_ACTION_SHARE);
    if (albumActions) {
      out.push_back(VIEWER_ACTION_REMOVE_FROM_COLLECTION);
      out.push_back(VIEWER_ACTION_CHANGE_COLLECTION_COVER);
    }
    return out;
  }
  out.push_back(VIEWER_ACTION_TOGGLE_LIKE);
  out.push_back(VIEWER_ACTION_TOGGLE_TRASH);
  out.push_back(info.State == 2 ? VIEWER_ACTION_DELETE_FOREVER : VIEWER_ACTION_TOGGLE_HIDE);
  if (state_.automaticBackup || info.State > 0) {
    out.push_back(VIEWER_ACTION_SHARE);
  } else if (info.State < -5) {
    out.push_back(VIEWER_ACTION_BACKUP_ITEM);
  }
  if (albumActions) {
    out.push_back(VIEWER_ACTION_REMOVE_FROM_COLLECTION);
    out.push_back(VIEWER_ACTION_CHANGE_COLLECTION_COVER);
  }
  return out;
}

}  // namespace orvanta::viewmodels
