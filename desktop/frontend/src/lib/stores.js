// The stores the screens share for the whole session; logout and session loss reset them to
// their start values (resetSharedStores).
import { writable } from 'svelte/store';

const start = {
  // Counts of the settings screen, keyed by their dictionary keys.
  mediaCounts: () => ({ 'media.photos': 0, 'media.videos': 0, 'media.live_photos': 0 }),
  // Backup switches, keyed by their dictionary keys.
  backupSwitches: () => ({ 'media.backup_mode': false, 'media.videos': false, 'media.camera': false }),
  // icon: the sync view state's number (3 syncing, 2 waiting, else done).
  syncStatus: () => ({ message: '', icon: 0, last_error: '' }),
  // total -1: not known yet.
  exportState: () => ({ running: false, finished: 0, total: -1, message: '', failed: [] }),
  // total -1: archives still being prepared; extract*: the preparation's progress.
  takeoutState: () => ({
    folder: '',
    running: false,
    imported: 0,
    total: -1,
    current: '',
    extractCurrent: 0,
    extractTotal: 0,
    extractMessage: '',
    // Files that failed, or were imported without their metadata: a name, or {name, reason}.
    failed: [],
    // Files left out because the backup of their type is off.
    skipped: 0,
    // Why the last run stopped: {title, description, archive, error}, or null.
    error: null,
  }),
};

export const mediaCounts = writable(start.mediaCounts());
export const backupSwitches = writable(start.backupSwitches());
export const syncStatus = writable(start.syncStatus());
export const exportState = writable(start.exportState());
export const takeoutState = writable(start.takeoutState());
// The import store's start value.
export const idleTakeout = start.takeoutState;

// The upload tab's session state: the sync folders (kept by id), the upload run with its queue,
// the indexing display (active while the Index button's task runs) and the settings screen's
// storage record.
export const idleIndexing = () => ({ active: false, total: 0, finished: 0, percent: 0, message: '' });
const emptyUpload = () => ({
  items: [],
  progress: 0,
  total_items: 0,
  finished_items: 0,
  pending_items: 0,
  finished: false,
  running: false,
});
export const syncFolders = writable([]);
export const uploadState = writable(emptyUpload());
export const indexing = writable(idleIndexing());
export const storageInfo = writable(null);

function resetBackupStores() {
  syncFolders.set([]);
  uploadState.set(emptyUpload());
  indexing.set(idleIndexing());
  storageInfo.set(null);
}

export function resetSharedStores() {
  mediaCounts.set(start.mediaCounts());
  backupSwitches.set(start.backupSwitches());
  syncStatus.set(start.syncStatus());
  exportState.set(start.exportState());
  takeoutState.set(start.takeoutState());
  resetBackupStores();
}
