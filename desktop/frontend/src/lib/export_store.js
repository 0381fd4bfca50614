// The download tab's rules: the export folder, the Export call and its progress events, kept in
// the shared export store (stores.js exportState).
//
// The progress events ("set_total", "set_finished", "set_message") are shared with the upload
// tab's indexing and the debug view's tasks, so the store takes them only while its own export
// runs (from the start of Export until the run ends: completed, empty, failed, stopped, or reset
// with the session): a maintenance task never shows as an export, and a stopped export's last
// events do not start it again. The listeners, once registered, stay for the session, so an
// export goes on updating the store after its tab was left.
import { get, writable } from 'svelte/store';
import { call, on, send } from './runtime.js';
import { exportState } from './stores.js';
import { showDialog } from './dialog.js';
import { tr } from './i18n.js';
import { showErrorMessage } from './root.js';

// The export folder as GetExportPath or the last choice gave it; "" for none.
export const exportFolder = writable('');

let listening = false;
// Numbers the Export calls, so that only the last one's answer counts.
let calls = 0;

const running = () => get(exportState).running;

const idle = { running: false, finished: 0, total: -1, message: '' };

function onTotal(value) {
  if (!running()) return;
  const total = Number(value);
  if (total === 0) {
    exportState.update((s) => ({ ...s, running: false, total: 0 }));
    showDialog({ title: tr('export.completed'), description: tr('export.completed_descr'), type: 'warning' });
    return;
  }
  exportState.update((s) => ({ ...s, running: true, total }));
}

function onFinished(value) {
  if (!running()) return;
  const finished = Number(value);
  const { total } = get(exportState);
  if (finished !== total) {
    exportState.update((s) => ({ ...s, finished }));
    return;
  }
  showDialog({ title: tr('export.completed'), description: tr('export.completed_descr'), type: 'success' });
  exportState.update((s) => ({ ...s, ...idle }));
}

function onMessage(value) {
  if (!running()) return;
  exportState.update((s) => ({ ...s, message: typeof value === 'string' ? value : '' }));
}

function onError(message) {
  showErrorMessage(message);
  exportState.update((s) => ({ ...s, running: false }));
}

// Registers the tab's listeners (once per page) and reads the export folder.
export async function startDownloadTab() {
  if (!listening) {
    listening = true;
    on('error_download', onError);
    on('set_message', onMessage);
    on('set_total', onTotal);
    on('set_finished', onFinished);
  }
  try {
    const folder = await call('GetExportPath');
    exportFolder.set(typeof folder === 'string' ? folder : '');
  } catch {
    // The folder stays as it was.
  }
}

// Lets the user choose the export folder; a chosen one is stored and clears the progress and
// the failed list. Nothing changes while an export runs, on a cancelled dialog or a failed store.
export async function chooseExportFolder() {
  if (running()) return;
  let folder;
  try {
    folder = await call('OpenFolder');
    if (typeof folder !== 'string' || folder === '') return;
    await call('SetExportPath', folder);
  } catch {
    return;
  }
  exportFolder.set(folder);
  exportState.set({ ...idle, failed: [] });
}

// Runs the export into the chosen folder, starting from an unknown total (the spinner). Its
// answer, the names of the media that failed, replaces the failed list; no answer (a missing
// folder or a failed export, each reported by "error_download" first) ends the run. An answer
// that comes before the last "set_finished" leaves the run to that event.
export async function startExport() {
  if (running() || !get(exportFolder)) return;
  const id = ++calls;
  exportState.update((s) => ({ ...s, ...idle, running: true }));
  let failed = null;
  try {
    failed = await call('Export');
  } catch {
    // "error_download" came first and said why.
  }
  // A later Export owns the store now.
  if (id !== calls) return;
  exportState.update((s) => {
    const next = { ...s };
    if (next.total === 0) next.running = false;
    if (Array.isArray(failed)) {
      next.failed = failed.map(String);
    } else {
      next.running = false;
    }
    return next;
  });
}

// Stops the running export: the back end is told, and the run ends here at once.
export function stopExport() {
  exportState.update((s) => ({ ...s, running: false }));
  send('stop_export').catch(() => {});
}
