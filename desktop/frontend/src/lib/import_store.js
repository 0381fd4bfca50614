// The Takeout tab's rules: the chosen folder, the Import call and its events, kept in the shared
// import store (stores.js takeoutState).
//
// A run ends when its Import call answers without a stop: the store is reset, the upload tab
// shows and a backup run (Sync) starts; when the run skipped files (the backup of their type was
// off), a dialog says how many photos and how many videos, and for each whether the next import
// adds them (their backup is on now) or their backup must be switched on first. A stop that came
// after the run had reached its end still gets that dialog. The files that failed or were
// imported without their metadata stay listed in the tab until the next run or folder. A run
// that failed ("error_takeout") keeps the tab with its error (the archive's name among it) and
// starts no backup. The announced total counts the files the run hands over and the bar shows
// the imported count against it, but the two need not meet: a resumed run counts on from where
// it stopped, and files that fail are not counted. A run whose total is 0 ends at once with
// "takeout.empty_title" and leaves the tab ready.
//
// Events count only while a run is on: those a stopped run still sends on its way out change
// nothing (but for its end's skipped counts), and a run reset with the session ends without
// switching tabs. Resetting the store
// keeps the chosen folder, so that an import stopped can be started again, and the back end's
// kept importer goes on where it stopped. The back end keeps that importer only once the
// stopped Import has answered, so a new run waits for that answer (stopping).
import { get, writable } from 'svelte/store';
import { call, on, send } from './runtime.js';
import { idleTakeout, takeoutState } from './stores.js';
import { showDialog } from './dialog.js';
import { tr } from './i18n.js';
import { selectTab } from './root.js';

// Numbers the Import calls, so that only the last one's answer counts.
let calls = 0;

const running = () => get(takeoutState).running;

// True from a stop until the stopped Import has answered; no run starts meanwhile.
export const stopping = writable(false);

function reset(folder = get(takeoutState).folder, kept = {}) {
  takeoutState.set({ ...idleTakeout(), ...kept, folder });
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function onTotal(value) {
  if (!running()) return;
  const total = count(value);
  if (total === 0) {
    reset();
    showDialog({ title: tr('takeout.empty_title'), description: tr('takeout.empty_description'), type: 'warning' });
    return;
  }
  takeoutState.update((s) => ({ ...s, total }));
}

// value: [file name, index of the file in the run].
function onImported(value) {
  if (!running() || !Array.isArray(value)) return;
  const [name, index] = value;
  if (typeof name !== 'string' || name === '') return;
  takeoutState.update((s) => ({ ...s, current: name, imported: count(index) }));
}

// value: [file name, index of the file in the run]: a file the back end left out.
function onSkipped(value) {
  if (!running() || !Array.isArray(value)) return;
  const [name, index] = value;
  if (typeof name !== 'string' || name === '') return;
  takeoutState.update((s) => ({ ...s, current: name, imported: count(index), skipped: s.skipped + 1 }));
}

// What the last Import call's run skipped, {photos, videos}, once it reached its end; null
// before that.
let ended = null;

// The run's own counts of the files it skipped, {photos, videos}, sent as it ends; kept also
// when a stop came too late to stop the run.
function onSkippedTotal(value) {
  const photos = count(value?.photos);
  const videos = count(value?.videos);
  ended = { photos, videos };
  if (!running()) return;
  takeoutState.update((s) => ({ ...s, skipped: photos + videos }));
}

// value: the file's name, or {name, reason} for one with a reason (such as a file imported
// without its metadata because its sidecar could not be read).
function onFailed(value) {
  if (!running()) return;
  const entry =
    value !== null && typeof value === 'object' && !Array.isArray(value)
      ? { name: String(value.name ?? ''), reason: String(value.reason ?? '') }
      : String(value ?? '');
  takeoutState.update((s) => ({ ...s, failed: [...s.failed, entry] }));
}

// value: an ErrorMessage whose data is {error, archive}: the run stopped.
function onError(value) {
  if (!running()) return;
  const data = value?.data ?? {};
  const error = {
    title: typeof value?.title === 'string' ? value.title : '',
    description: typeof value?.description === 'string' ? value.description : '',
    archive: typeof data.archive === 'string' ? data.archive : '',
    error: typeof data.error === 'string' ? data.error : '',
  };
  takeoutState.update((s) => ({ ...s, error }));
}

function onProgress(value) {
  if (!running()) return;
  takeoutState.update((s) => ({
    ...s,
    extractCurrent: count(value?.current),
    extractTotal: count(value?.total),
    extractMessage: typeof value?.message === 'string' ? value.message : '',
  }));
}

// Registers the tab's listeners; answers the function that removes them (the tab calls it
// when it is left).
export function listenTakeout() {
  const removers = [
    on('takeout_total', onTotal),
    on('takeout_import_filename', onImported),
    on('takeout_skipped_filename', onSkipped),
    on('takeout_skipped', onSkippedTotal),
    on('takeout_failed_filename', onFailed),
    on('takeout_progress', onProgress),
    on('error_takeout', onError),
  ];
  return () => removers.forEach((remove) => remove());
}

// Lets the user choose the folder of the Takeout export; a chosen one resets the store.
export async function chooseTakeoutFolder() {
  if (running()) return;
  let folder;
  try {
    folder = await call('OpenFolder');
  } catch {
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  reset(folder);
}

// Imports the chosen folder. When Import answers and the run was neither stopped nor ended by
// an empty total, the store is reset (keeping the failed files and the run's error), and unless
// the run failed the upload tab shows and Sync starts; a failed call only leaves the tab ready.
export async function startImport() {
  const { folder } = get(takeoutState);
  if (running() || !folder || get(stopping)) return;
  const id = ++calls;
  ended = null;
  takeoutState.update((s) => ({ ...s, running: true, failed: [], error: null }));
  let answered = true;
  try {
    await call('Import', folder);
  } catch {
    answered = false;
  }
  if (id !== calls) return;
  const stopped = get(stopping);
  stopping.set(false);
  const skipped = ended;
  // Stopped, ended by an empty total, or reset with the session. A stop that came after the run
  // had reached its end stopped nothing: what the run skipped is still said.
  if (!running()) {
    if (stopped && skipped) await showSkipped(skipped);
    return;
  }
  const { failed, error } = get(takeoutState);
  reset(undefined, { failed, error });
  if (!answered || error) return;
  selectTab('upload');
  call('Sync').catch(() => {});
  if (skipped) await showSkipped(skipped);
}

// The text of key with n, in the singular (key + ".one") when n is 1.
function counted(key, n) {
  return tr(n === 1 ? `${key}.one` : key, { count: n });
}

// Says how many photos and how many videos the run left out because their backup was off, each
// with what brings them in by the switch as it is now: once it is on (switched on during a
// stopped run, say), the next import of the folder adds them; else it has to be switched on.
async function showSkipped({ photos, videos }) {
  if (photos <= 0 && videos <= 0) return;
  const settings = await call('GetUploadSettings').catch(() => null);
  const lines = [];
  if (photos > 0) {
    const key = settings?.Camera === true ? 'takeout.skipped_photos_on' : 'takeout.skipped_photos_off';
    lines.push(counted(key, photos));
  }
  if (videos > 0) {
    const key = settings?.Videos === true ? 'takeout.skipped_videos_on' : 'takeout.skipped_videos_off';
    lines.push(counted(key, videos));
  }
  showDialog({ title: tr('takeout.skipped_title'), description: lines.join(' '), type: 'info' });
}

// Stops the running import: the store is reset at once and the back end told.
export function stopImport() {
  if (!running()) return;
  stopping.set(true);
  reset();
  send('stop_import').catch(() => {});
}
