import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';

let store;
let stores;
let dialog;
let runtime;

beforeEach(async () => {
  vi.resetModules();
  store = await import('../src/lib/export_store.js');
  stores = await import('../src/lib/stores.js');
  dialog = await import('../src/lib/dialog.js');
  runtime = await import('../src/lib/runtime.js');
});
afterEach(removeShell);

// A back end whose Export answers when the test says: finish(value) or fail(text).
function exportingBackEnd(overrides = {}) {
  const pending = [];
  const answers = {
    GetExportPath: '/home/u/export',
    SetExportPath: null,
    OpenFolder: '/home/u/other',
    Export: () =>
      new Promise((resolve, reject) => pending.push({ finish: resolve, fail: (text) => reject(new Error(text)) })),
    ...overrides,
  };
  const shell = installShell(answers);
  return { shell, pending };
}

async function openTab(overrides) {
  const backEnd = exportingBackEnd(overrides);
  await runtime.ready();
  await store.startDownloadTab();
  return backEnd;
}

const state = () => get(stores.exportState);
const shownDialog = () => {
  const { open, title, description, type } = get(dialog.dialog);
  return open ? { title, description, type } : null;
};
const completed = (type) => ({
  title: 'Download completed',
  description: 'All items have been downloaded to the selected path.',
  type,
});

describe('export run', () => {
  it('goes from the spinner through progress to the success dialog, then takes the failed names', async () => {
    const { shell, pending } = await openTab();
    expect(get(store.exportFolder)).toBe('/home/u/export');
    store.startExport();
    await settle();
    expect(shell.calls('Export')).toEqual([[]]);
    expect(state()).toMatchObject({ running: true, total: -1 });

    shell.emit('set_total', 3);
    shell.emit('set_message', 'a.jpg');
    shell.emit('set_finished', 1);
    expect(state()).toMatchObject({ running: true, total: 3, finished: 1, message: 'a.jpg' });
    shell.emit('set_finished', 2);
    expect(shownDialog()).toBeNull();
    shell.emit('set_finished', 3);
    expect(shownDialog()).toEqual(completed('success'));
    expect(state()).toEqual({ running: false, finished: 0, total: -1, message: '', failed: [] });

    pending[0].finish(['b.heic']);
    await settle();
    expect(state()).toMatchObject({ running: false, failed: ['b.heic'] });
  });

  it('waits for the last set_finished when the answer comes first', async () => {
    const { shell, pending } = await openTab();
    store.startExport();
    await settle();
    shell.emit('set_total', 2);
    shell.emit('set_finished', 1);
    pending[0].finish([]);
    await settle();
    expect(state()).toMatchObject({ running: true, finished: 1, failed: [] });
    shell.emit('set_finished', 2);
    expect(state().running).toBe(false);
    expect(shownDialog()).toEqual(completed('success'));
  });

  it('an account without media ends at set_total 0 with the completion in the warning style', async () => {
    const { shell, pending } = await openTab();
    store.startExport();
    await settle();
    shell.emit('set_total', 0);
    expect(state()).toMatchObject({ running: false, total: 0 });
    expect(shownDialog()).toEqual(completed('warning'));
    pending[0].finish([]);
    await settle();
    expect(state()).toMatchObject({ running: false, failed: [] });
  });

  it.each([
    [
      'a folder gone from disk',
      { title: 'error.dir.not_on_disk_title', description: 'error.dir.not_on_disk_export_descr' },
      (p) => p.finish(null),
      {
        title: 'Directory not found on disk',
        description: 'Directory has been since removed from the disk. Please change directory to a new one',
      },
    ],
    [
      'a failed export',
      { title: 'error.export.failed_title', description: 'error.export.failed_description' },
      (p) => p.fail('could not get downloadable media'),
      { title: 'Download failed', description: 'Please try again later' },
    ],
  ])('%s: the dialog of error_download, and the run ends', async (_, message, answer, shown) => {
    const { shell, pending } = await openTab();
    store.startExport();
    await settle();
    shell.emit('error_download', message);
    expect(shownDialog()).toEqual({ ...shown, type: 'warning' });
    expect(state().running).toBe(false);
    answer(pending[0]);
    await settle();
    expect(state()).toMatchObject({ running: false, failed: [] });
  });

  it('stop sends stop_export and ends at once; the stopped run\'s late events change nothing', async () => {
    const { shell, pending } = await openTab();
    store.startExport();
    await settle();
    shell.emit('set_total', 5);
    shell.emit('set_finished', 2);
    store.stopExport();
    await settle();
    expect(shell.messages.filter((m) => m.kind === 'event')).toEqual([{ kind: 'event', name: 'stop_export' }]);
    expect(state().running).toBe(false);

    shell.emit('set_total', 5);
    shell.emit('set_finished', 5);
    shell.emit('set_message', 'late.jpg');
    expect(state()).toMatchObject({ running: false, total: 5, finished: 2, message: '' });
    expect(shownDialog()).toBeNull();
    pending[0].finish(['c.jpg']);
    await settle();
    expect(state()).toMatchObject({ running: false, failed: ['c.jpg'] });

    // A new run starts from an unknown total.
    store.startExport();
    await settle();
    expect(state()).toMatchObject({ running: true, total: -1, finished: 0, message: '' });
  });

  it('a maintenance task\'s progress outside an export leaves the store alone', async () => {
    const { shell } = await openTab();
    shell.emit('set_total', 4);
    shell.emit('set_message', 'Indexing');
    shell.emit('set_finished', 4);
    shell.emit('set_total', 0);
    expect(state()).toEqual({ running: false, finished: 0, total: -1, message: '', failed: [] });
    expect(shownDialog()).toBeNull();
  });

  it('a run reset with the session takes no more events', async () => {
    const { shell } = await openTab();
    store.startExport();
    await settle();
    shell.emit('set_total', 2);
    stores.resetSharedStores();
    shell.emit('set_finished', 2);
    shell.emit('set_total', 0);
    expect(state()).toEqual({ running: false, finished: 0, total: -1, message: '', failed: [] });
    expect(shownDialog()).toBeNull();
  });

  it('registers its listeners once and keeps them after the tab is left', async () => {
    const { shell } = await openTab();
    await store.startDownloadTab();
    store.startExport();
    await settle();
    shell.emit('set_total', 2);
    shell.emit('set_finished', 1);
    expect(state()).toMatchObject({ running: true, total: 2, finished: 1 });
  });

  it('does not start without a folder or while running', async () => {
    const { shell } = await openTab({ GetExportPath: '' });
    store.startExport();
    await settle();
    expect(shell.calls('Export')).toEqual([]);
    store.exportFolder.set('/x');
    store.startExport();
    store.startExport();
    await settle();
    expect(shell.calls('Export')).toEqual([[]]);
  });
});

describe('export folder', () => {
  it('a chosen folder is stored and clears the progress and the failed list', async () => {
    const { shell } = await openTab();
    stores.exportState.set({ running: false, finished: 2, total: 5, message: 'x', failed: ['a.jpg'] });
    await store.chooseExportFolder();
    expect(shell.calls('SetExportPath')).toEqual([['/home/u/other']]);
    expect(get(store.exportFolder)).toBe('/home/u/other');
    expect(state()).toEqual({ running: false, finished: 0, total: -1, message: '', failed: [] });
  });

  it.each([
    ['a cancelled dialog', { OpenFolder: '' }, []],
    ['a failing store', { SetExportPath: () => { throw new Error('read-only'); } }, [['/home/u/other']]],
  ])('%s changes nothing', async (_, overrides, stored) => {
    const { shell } = await openTab(overrides);
    stores.exportState.set({ running: false, finished: 0, total: -1, message: '', failed: ['a.jpg'] });
    await store.chooseExportFolder();
    expect(shell.calls('SetExportPath')).toEqual(stored);
    expect(get(store.exportFolder)).toBe('/home/u/export');
    expect(state().failed).toEqual(['a.jpg']);
  });

  it('cannot change while an export runs', async () => {
    const { shell } = await openTab();
    store.startExport();
    await settle();
    await store.chooseExportFolder();
    expect(shell.calls('OpenFolder')).toEqual([]);
  });
});
