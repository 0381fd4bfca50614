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
    failed: [],
  }),
};

export const mediaCounts = writable(start.mediaCounts());
export const backupSwitches = writable(start.backupSwitches());
export const syncStatus = writable(start.syncStatus());
export const exportState = writable(start.exportState());
export const takeoutState = writable(start.takeoutState());

export function resetSharedStores() {
  mediaCounts.set(start.mediaCounts());
  backupSwitches.set(start.backupSwitches());
  syncStatus.set(start.syncStatus());
  exportState.set(start.exportState());
  takeoutState.set(start.takeoutState());
}
