import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';

let store;
let stores;
let dialog;
let root;
let runtime;

beforeEach(async () => {
  vi.resetModules();
  store = await import('../src/lib/import_store.js');
  stores = await import('../src/lib/stores.js');
  dialog = await import('../src/lib/dialog.js');
  root = await import('../src/lib/root.js');
  runtime = await import('../src/lib/runtime.js');
});
afterEach(removeShell);

const folder = '/home/u/Takeout';

// What the folder dialog answers next ("" when cancelled).
let chosen;

// The tab shown, its folder chosen; Import answers when the test says (answer() or fail()).
async function openTab() {
  const pending = [];
  chosen = folder;
  const shell = installShell({
    OpenFolder: () => chosen,
    Import: () =>
      new Promise((resolve, reject) => pending.push({ answer: () => resolve(null), fail: () => reject(new Error('x')) })),
    Sync: null,
    SendAppEvent: null,
  });
  await runtime.ready();
  const stopListening = store.listenTakeout();
  root.selectTab('takeout');
  await store.chooseTakeoutFolder();
  return { shell, pending, stopListening };
}

const state = () => get(stores.takeoutState);
const ready = {
  folder,
  running: false,
  imported: 0,
  total: -1,
  current: '',
  extractCurrent: 0,
  extractTotal: 0,
  extractMessage: '',
  failed: [],
  skipped: 0,
  error: null,
};
const ended = (shell) => ({ tab: get(root.tab), syncs: shell.calls('Sync').length });

describe('import run', () => {
  it('shows the extraction, then imported / total with the current file, and ends when Import answers', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    expect(shell.calls('Import')).toEqual([[folder]]);
    expect(state()).toMatchObject({ running: true, total: -1, extractTotal: 0 });

    shell.emit('takeout_progress', { current: 1, total: 2, message: 'Extracting takeout-001.zip' });
    expect(state()).toMatchObject({ extractCurrent: 1, extractTotal: 2, extractMessage: 'Extracting takeout-001.zip' });
    shell.emit('takeout_total', 4);
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    shell.emit('takeout_failed_filename', 'b.jpg');
    shell.emit('takeout_import_filename', ['', 7]);
    expect(state()).toMatchObject({ running: true, total: 4, imported: 1, current: 'a.jpg', failed: ['b.jpg'] });

    // A failed file is never counted: the total is not reached, and the run still ends.
    shell.emit('takeout_import_filename', ['c.jpg', 3]);
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
    pending[0].answer();
    await settle();
    expect(state()).toEqual({ ...ready, failed: ['b.jpg'] });
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
    expect(shell.calls('SendAppEvent')).toEqual([
      ['navigated', 'takeout'],
      ['navigated', 'upload'],
    ]);
  });

  // The run's end counts photos and videos apart; the dialog says, for each, what the next import
  // adds with the switches as they are now.
  const photosOff = (n) =>
    `${n} photos were skipped because photo backup is switched off. Switch it on and import again to add them.`;
  const videosOff = (n) =>
    `${n} videos were skipped because video backup is switched off. Switch it on and import again to add them.`;
  const photosOn = (n) =>
    `${n} photos were skipped because photo backup was switched off. It is on now: the next import of this folder adds them.`;
  it.each([
    ['photos only, photo backup still off', 'en-US', { photos: 2, videos: 0 }, { Camera: false, Videos: true }, photosOff(2)],
    [
      'photo backup switched on since, videos kept off',
      'en-US',
      { photos: 20, videos: 6 },
      { Camera: true, Videos: false },
      `${photosOn(20)} ${videosOff(6)}`,
    ],
    ['both off', 'en-US', { photos: 3, videos: 4 }, { Camera: false, Videos: false }, `${photosOff(3)} ${videosOff(4)}`],
    [
      'one video, its backup on now',
      'en-US',
      { photos: 0, videos: 1 },
      { Camera: false, Videos: true },
      '1 video was skipped because video backup was switched off. It is on now: the next import of this folder adds it.',
    ],
    [
      'one photo, no settings',
      'en-US',
      { photos: 1, videos: 0 },
      undefined,
      '1 photo was skipped because photo backup is switched off. Switch it on and import again to add it.',
    ],
    [
      'German',
      'de-DE',
      { photos: 20, videos: 1 },
      { Camera: true, Videos: false },
      '20 Fotos wurden übersprungen, weil die Fotosicherung ausgeschaltet war. Sie ist jetzt eingeschaltet: ' +
        'Der nächste Import dieses Ordners fügt sie hinzu. 1 Video wurde übersprungen, weil die Videosicherung ' +
        'ausgeschaltet ist. Schalte sie ein und importiere erneut, um es hinzuzufügen.',
    ],
    ['nothing skipped', 'en-US', { photos: 0, videos: 0 }, { Camera: true, Videos: true }, null],
  ])('counts skipped files apart and says what brings them in when the run ends (%s)', async (_, lang, counts, settings, said) => {
    const { shell, pending } = await openTab();
    (await import('../src/lib/i18n.js')).locale.set(lang);
    if (settings) shell.answers.GetUploadSettings = settings;
    store.startImport();
    await settle();
    shell.emit('takeout_total', 3);
    shell.emit('takeout_skipped_filename', ['a.jpg', 1]);
    shell.emit('takeout_import_filename', ['b.mp4', 2]);
    shell.emit('takeout_skipped_filename', ['c.jpg', 3]);
    expect(state()).toMatchObject({ running: true, imported: 3, skipped: 2, current: 'c.jpg' });
    shell.emit('takeout_skipped', counts);
    expect(state().skipped).toBe(counts.photos + counts.videos);
    pending[0].answer();
    await settle();
    expect(state()).toEqual(ready);
    if (said === null) {
      expect(get(dialog.dialog).open).toBe(false);
    } else {
      expect(get(dialog.dialog)).toMatchObject({
        open: true,
        type: 'info',
        title: lang === 'en-US' ? 'Some media were not imported' : 'Nicht alle Medien wurden importiert',
        description: said,
      });
    }
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('a stop that comes after the run reached its end still says what the run skipped', async () => {
    const { shell, pending } = await openTab();
    shell.answers.GetUploadSettings = { Camera: false, Videos: true };
    store.startImport();
    await settle();
    shell.emit('takeout_total', 73);
    store.stopImport();
    await settle();
    expect(state()).toEqual(ready);
    // The back end's run had ended before the stop reached it.
    shell.emit('takeout_skipped', { photos: 73, videos: 0 });
    pending[0].answer();
    await settle();
    expect(state()).toEqual(ready);
    expect(get(dialog.dialog)).toMatchObject({ open: true, type: 'info', description: photosOff(73) });
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });

    // The next run that the stop did stop says nothing.
    dialog.closeDialog();
    store.startImport();
    await settle();
    store.stopImport();
    pending[1].answer();
    await settle();
    expect(shell.calls('GetUploadSettings')).toHaveLength(1);
  });

  it('reaching the announced total early does not end the run', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 2);
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    shell.emit('takeout_import_filename', ['b.jpg', 2]);
    expect(state()).toMatchObject({ running: true, imported: 2, total: 2 });
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
    pending[0].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('an interrupted import: stop resets at once, late events and the answer change nothing, the resumed run counts on', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 5);
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    store.stopImport();
    await settle();
    expect(shell.messages.filter((m) => m.kind === 'event')).toEqual([{ kind: 'event', name: 'stop_import' }]);
    expect(state()).toEqual(ready);

    // The stopped run finishes its base name and answers.
    shell.emit('takeout_import_filename', ['a.mp4', 2]);
    shell.emit('takeout_failed_filename', 'x.jpg');
    shell.emit('takeout_total', 0);
    pending[0].answer();
    await settle();
    expect(state()).toEqual(ready);
    expect(get(dialog.dialog).open).toBe(false);
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });

    // Again with the same folder: the total is announced again before anything is imported,
    // and the index goes on from the stopped run.
    store.startImport();
    await settle();
    expect(shell.calls('Import')).toEqual([[folder], [folder]]);
    shell.emit('takeout_total', 5);
    expect(state()).toMatchObject({ running: true, total: 5, imported: 0 });
    shell.emit('takeout_import_filename', ['b.jpg', 3]);
    expect(state()).toMatchObject({ imported: 3, current: 'b.jpg' });
    pending[1].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('after a stop, a new run waits for the stopped Import to answer', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    store.stopImport();
    expect(get(store.stopping)).toBe(true);
    store.startImport();
    await settle();
    expect(shell.calls('Import')).toHaveLength(1);
    expect(state().running).toBe(false);

    pending[0].answer();
    await settle();
    expect(get(store.stopping)).toBe(false);
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
    store.startImport();
    await settle();
    expect(shell.calls('Import')).toHaveLength(2);
    pending[1].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('a stopped Import that fails also lets the next run start', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    store.stopImport();
    pending[0].fail();
    await settle();
    expect(get(store.stopping)).toBe(false);
    store.startImport();
    await settle();
    expect(shell.calls('Import')).toHaveLength(2);
  });

  it('a total of 0 shows "Nothing to import" and leaves the tab ready, without Sync', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 0);
    expect(get(dialog.dialog)).toMatchObject({
      open: true,
      type: 'warning',
      title: 'Nothing to import',
      description:
        "The directory does not contain any zip files or the zip files' naming do not follow the required format.",
    });
    expect(state()).toEqual(ready);
    pending[0].answer();
    await settle();
    expect(state()).toEqual(ready);
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
  });

  it('a run reset with the session takes no more events and ends without Sync', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 3);
    stores.resetSharedStores();
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    shell.emit('takeout_total', 0);
    expect(state()).toEqual({ ...ready, folder: '' });
    expect(get(dialog.dialog).open).toBe(false);
    pending[0].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
  });

  it('a failed Import call leaves the tab ready without Sync', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 3);
    pending[0].fail();
    await settle();
    expect(state()).toEqual(ready);
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });
  });

  it('lists a file imported without its metadata with the reason, also once the run has ended', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 2);
    const reason = 'imported without its metadata: the sidecar Takeout/a.jpg.json could not be read: CRC error';
    shell.emit('takeout_failed_filename', { name: '/t/takeout-1.zip/Takeout/a.jpg', reason });
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    shell.emit('takeout_import_filename', ['b.jpg', 2]);
    pending[0].answer();
    await settle();
    expect(state()).toEqual({ ...ready, failed: [{ name: '/t/takeout-1.zip/Takeout/a.jpg', reason }] });
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it("a run that failed keeps the tab with its error and the archive's name, without Sync; the next run clears it", async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_progress', { current: 1, total: 1, message: 'Scanning ZIP file 1/1' });
    shell.emit('error_takeout', {
      title: 'takeout.failed_title',
      description: 'takeout.failed_description',
      data: { archive: 'takeout-1.zip', error: 'zip /b.zip.d/takeout-1.zip: Not a zip archive' },
    });
    pending[0].answer();
    await settle();
    const error = {
      title: 'takeout.failed_title',
      description: 'takeout.failed_description',
      archive: 'takeout-1.zip',
      error: 'zip /b.zip.d/takeout-1.zip: Not a zip archive',
    };
    expect(state()).toEqual({ ...ready, error });
    expect(ended(shell)).toEqual({ tab: 'takeout', syncs: 0 });

    store.startImport();
    await settle();
    expect(state()).toMatchObject({ running: true, error: null });
    pending[1].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('the failed list starts empty with each run', async () => {
    const { shell, pending } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_failed_filename', 'b.jpg');
    stores.takeoutState.update((s) => ({ ...s, running: false }));
    store.startImport();
    await settle();
    expect(state()).toMatchObject({ running: true, failed: [] });
    expect(pending).toHaveLength(2);
  });
});

describe('listeners and folder', () => {
  it('the tab left removes its four listeners; the run still ends when Import answers', async () => {
    const { shell, pending, stopListening } = await openTab();
    store.startImport();
    await settle();
    shell.emit('takeout_total', 3);
    stopListening();
    shell.emit('takeout_total', 9);
    shell.emit('takeout_import_filename', ['a.jpg', 1]);
    shell.emit('takeout_failed_filename', 'b.jpg');
    shell.emit('takeout_progress', { current: 1, total: 1, message: 'm' });
    expect(state()).toMatchObject({ running: true, total: 3, imported: 0, failed: [], extractTotal: 0 });
    pending[0].answer();
    await settle();
    expect(ended(shell)).toEqual({ tab: 'upload', syncs: 1 });
  });

  it('choosing a folder resets the store and keeps the path; a cancelled dialog keeps all', async () => {
    const { shell } = await openTab();
    stores.takeoutState.set({ ...ready, folder: '/old', imported: 3, total: 9, failed: ['x.jpg'] });
    await store.chooseTakeoutFolder();
    expect(state()).toEqual(ready);

    stores.takeoutState.set({ ...ready, failed: ['x.jpg'] });
    chosen = '';
    await store.chooseTakeoutFolder();
    expect(state()).toEqual({ ...ready, failed: ['x.jpg'] });
    expect(shell.calls('OpenFolder')).toHaveLength(3);
  });

  it('does not start without a folder', async () => {
    const { shell } = await openTab();
    stores.takeoutState.set({ ...ready, folder: '' });
    await store.startImport();
    expect(shell.calls('Import')).toEqual([]);
  });
});
