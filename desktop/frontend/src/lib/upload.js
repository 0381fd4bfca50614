// The upload tab: its sync folders, the upload run and its queue, the indexing display, and the
// rules for what a queue row shows.
import { get } from 'svelte/store';
import { call, on } from './runtime.js';
import { locale, tr, translateOrText } from './i18n.js';
import { showDialog } from './dialog.js';
import { notify } from './notifications.js';
import { formatBytes } from './format.js';
import { idleIndexing, indexing, syncFolders, syncStatus, uploadState } from './stores.js';

// Upload item states, as the shell sends them: the media states' numbers (pending is Queued,
// indexing Confirming, done Uploaded) and the shell's own number for a failed upload.
export const itemState = { failed: -10, pending: -5, processing: -4, uploading: -3, indexing: -2, done: 1 };

// The task that the Index button runs.
export const indexTask = 'Run Search Indexer';

function integer(value) {
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// An upload item with every key present (missing keys empty or 0).
export function normalizeItem(raw) {
  const item = raw && typeof raw === 'object' ? raw : {};
  return {
    id: integer(item.id),
    type: integer(item.type),
    state: integer(item.state),
    name: text(item.name),
    local_reference: text(item.local_reference),
    size: integer(item.size),
    error_message: text(item.error_message),
    uploaded_bytes: integer(item.uploaded_bytes),
    total_bytes: integer(item.total_bytes),
    progress: integer(item.progress),
    uploaded_bytes_human: text(item.uploaded_bytes_human),
    total_bytes_human: text(item.total_bytes_human),
    already_uploaded: item.already_uploaded === true,
  };
}

// The upload state with every key present; items without an object are left out, and of items
// sharing an id the first stays (rows are keyed by id).
export function normalizeUploadState(raw) {
  const state = raw && typeof raw === 'object' ? raw : {};
  const seen = new Set();
  const items = [];
  for (const entry of Array.isArray(state.items) ? state.items : []) {
    if (!entry || typeof entry !== 'object') continue;
    const item = normalizeItem(entry);
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    items.push(item);
  }
  return {
    items,
    progress: integer(state.progress),
    total_items: integer(state.total_items),
    finished_items: integer(state.finished_items),
    pending_items: integer(state.pending_items),
    finished: state.finished === true,
    running: state.running === true,
  };
}

// An upload run is under way: items counted, not finished, running.
export function runUnderWay(state) {
  return state.total_items > 0 && !state.finished && state.running;
}

// The last "/"-separated part of the item's reference (or of its name).
export function itemTitle(item) {
  const source = item.local_reference || item.name;
  return source.slice(source.lastIndexOf('/') + 1);
}

// The reference, or for an entry inside a ZIP archive the part after the last ".zip".
export function itemSubtitle(item) {
  const reference = item.local_reference;
  const zip = reference.lastIndexOf('.zip');
  return zip >= 0 ? reference.slice(zip + '.zip'.length) : reference;
}

// What a queue row shows: its icon, title, subtitle, whether the bar shows (with its sizes text),
// and the right side: "error" (ignore and error buttons; a failed item, or one with an error),
// "size" (empty while the size is not known), "processing", "transfer" (spinner, with a
// percentage when the total is known), "done", "already" (done without an upload: the library
// held the file already) or nothing.
export function queueRow(item) {
  const transferring = item.state === itemState.uploading || item.state === itemState.indexing;
  const ended = item.state === itemState.done || item.state === itemState.failed;
  let right = '';
  if (item.error_message || item.state === itemState.failed) right = 'error';
  else if (item.state === itemState.pending) right = 'size';
  else if (item.state === itemState.processing) right = 'processing';
  else if (transferring) right = 'transfer';
  else if (item.state === itemState.done) right = item.already_uploaded ? 'already' : 'done';
  return {
    id: item.id,
    video: item.type === 1,
    pulsing: item.state === itemState.uploading,
    title: itemTitle(item),
    subtitle: itemSubtitle(item),
    reference: item.local_reference,
    showBar: transferring || (item.total_bytes > 0 && ended),
    progress: Math.min(Math.max(item.progress, 0), 100),
    sizes:
      item.total_bytes > 0 && item.total_bytes_human
        ? `${item.uploaded_bytes_human || formatBytes(item.uploaded_bytes)} / ${item.total_bytes_human}`
        : '',
    right,
    size: item.size > 0 ? formatBytes(item.size) : '',
    percent: transferring && item.total_bytes > 0 ? `${Math.min(Math.max(item.progress, 0), 100)}%` : '',
    errorMessage: item.error_message,
  };
}

// The indexing display's next state for a task event: "set_total" and "set_finished" store their
// count and raise the percentage (finished / total x 100, rounded, at most 100) when it is not
// lower; "set_message" with another text shows it and sets the percentage back to 0.
export function indexingEvent(state, name, value) {
  const next = { ...state };
  if (name === 'set_message') {
    const message = text(value);
    if (message !== state.message) {
      next.message = message;
      next.percent = 0;
    }
    return next;
  }
  if (name === 'set_total') next.total = integer(value);
  else if (name === 'set_finished') next.finished = integer(value);
  else return state;
  if (next.total > 0) {
    const percent = Math.min(Math.round((next.finished / next.total) * 100), 100);
    if (percent >= next.percent) next.percent = percent;
  }
  return next;
}

// "index_faces_unavailable": the indexer runs without faces; a notice with the message's texts
// that stays until closed.
export function facesUnavailable(message) {
  const current = get(locale);
  notify({
    type: 'warning',
    message: translateOrText(current, text(message?.title)),
    detail: translateOrText(current, text(message?.description)),
  });
}

function setSyncStatus(snapshot) {
  const state = snapshot && typeof snapshot === 'object' ? snapshot : {};
  syncStatus.update((s) => ({ ...s, message: text(state.message), icon: integer(state.icon) }));
}

function setFolders(list) {
  const seen = new Set();
  const folders = [];
  for (const folder of Array.isArray(list) ? list : []) {
    if (!folder || typeof folder !== 'object' || seen.has(folder.id)) continue;
    seen.add(folder.id);
    folders.push(folder);
  }
  syncFolders.set(folders);
}

let listening = false;

// Registers the tab's listeners (once per page; they stay) and reads the folders, the upload
// state and the sync status. A failing call leaves its part as it was.
export async function startUploadTab() {
  if (!listening) {
    listening = true;
    on('upload_viewmodel_changed', (state) => uploadState.set(normalizeUploadState(state)));
    on('sync_viewmodel_changed', setSyncStatus);
    on('directory_removed_error', directoryRemoved);
    on('index_faces_unavailable', facesUnavailable);
    for (const name of ['set_total', 'set_finished', 'set_message']) {
      on(name, (value) => indexing.update((s) => indexingEvent(s, name, value)));
    }
  }
  await Promise.all([
    call('GetSyncDirectories').then(setFolders, () => {}),
    call('GetUploadViewModel').then((state) => uploadState.set(normalizeUploadState(state)), () => {}),
    call('GetSyncViewModel').then(setSyncStatus, () => {}),
  ]);
}

// The backup run (the Sync button); then the folders again, with the counts of the scan.
export async function sync() {
  await call('Sync').catch(() => {});
  await call('GetSyncDirectories').then(setFolders, () => {});
}

// Counts Index presses and cancels, so that an ended call clears only its own display.
let indexRun = 0;

// Runs the indexer and shows the indexing card until the call ends.
export async function startIndex() {
  const run = ++indexRun;
  indexing.set({ ...idleIndexing(), active: true });
  try {
    await call('StartTask', indexTask);
  } catch {
    // The card ends either way.
  }
  if (run === indexRun) indexing.set(idleIndexing());
}

// Cancels the indexer or the run and ends the indexing display.
export function cancel() {
  indexRun++;
  indexing.set(idleIndexing());
  return call('CancelTask').catch(() => {});
}

// Asks for a folder and adds it; a returned folder joins the list.
export async function addFolder() {
  let path;
  try {
    path = await call('OpenFolder');
  } catch {
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  const folder = await call('AddSyncDirectory', path).catch(() => null);
  if (folder && typeof folder === 'object') {
    syncFolders.update((list) => (list.some((f) => f.id === folder.id) ? list : [...list, folder]));
  }
}

// Stops syncing a folder and drops its row.
export async function deleteFolder(id) {
  try {
    await call('DeleteSyncDirectory', id);
  } catch {
    return false;
  }
  syncFolders.update((list) => list.filter((f) => f.id !== id));
  return true;
}

// The remove button: asks first.
export function confirmRemoveFolder(folder) {
  showDialog({
    title: tr('delete_directory'),
    description: tr('delete_directory_details'),
    action: tr('remove'),
    onConfirm: () => deleteFolder(folder.id),
  });
}

// "directory_removed_error": the folder's path and the description; confirming removes the
// folder and syncs again.
export function directoryRemoved(message) {
  const current = get(locale);
  const folder = message?.data && typeof message.data === 'object' ? message.data : {};
  const description = translateOrText(current, text(message?.description));
  showDialog({
    title: translateOrText(current, text(message?.title)),
    description: `${text(folder.directory)}: ${description}`,
    action: tr('error.dir.not_on_disk_action'),
    data: folder,
    onConfirm: async (data) => {
      if (Number.isFinite(data.id)) await deleteFolder(data.id);
      await sync();
    },
  });
}

// The error button of a failed item.
export function showItemError(row) {
  showDialog({ title: tr('error.upload.item_failed_title'), description: row.errorMessage });
}

export function ignoreItem(id) {
  return call('IgnoreUploadItem', id).catch(() => {});
}

// Whether a queue row shows a failed upload: the queue then offers to try them again.
export function anyFailed(rows) {
  return rows.some((row) => row.right === 'error');
}

// Every failed upload back into the queue, and the uploads started.
export function retryFailed() {
  return call('RetryFailedUploads').catch(() => {});
}

export function openFile(path) {
  return call('OpenFile', path).catch(() => {});
}
