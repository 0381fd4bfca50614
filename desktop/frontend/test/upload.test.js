import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';
import { indexingEvent, normalizeItem, normalizeUploadState, queueRow, runUnderWay } from '../src/lib/upload.js';
import { idleIndexing } from '../src/lib/stores.js';

const item = (fields) => normalizeItem({ id: 7, type: 0, local_reference: '/home/u/Pictures/IMG_1.jpg', ...fields });

describe('queue rows', () => {
  it.each([
    ['a path', { local_reference: '/home/u/Pictures/IMG_1.jpg' }, 'IMG_1.jpg', '/home/u/Pictures/IMG_1.jpg'],
    ['no reference: the name', { local_reference: '', name: 'dir/clip.mp4' }, 'clip.mp4', ''],
    ['an archive member', { local_reference: '/t/takeout-1.zip/Takeout/Photos/a.jpg' }, 'a.jpg', '/Takeout/Photos/a.jpg'],
    ['the last of two archives', { local_reference: '/t/x.zip/in.zip/b.jpg' }, 'b.jpg', '/b.jpg'],
    ['no slash', { local_reference: 'plain.jpg' }, 'plain.jpg', 'plain.jpg'],
  ])('%s: title %j, subtitle %j', (_, fields, title, subtitle) => {
    const row = queueRow(item(fields));
    expect([row.title, row.subtitle]).toEqual([title, subtitle]);
  });

  // state, total_bytes, error -> right side, bar shown, percentage text
  it.each([
    [-5, 0, '', 'size', false, ''],
    [-4, 0, '', 'processing', false, ''],
    [-3, 0, '', 'transfer', true, ''],
    [-3, 2048, '', 'transfer', true, '40%'],
    [-2, 2048, '', 'transfer', true, '40%'],
    [1, 0, '', 'done', false, ''],
    [1, 2048, '', 'done', true, ''],
    [1, 0, '', 'already', false, '', true],
    [1, 2048, '', 'already', true, '', true],
    [-10, 2048, 'boom', 'error', true, ''],
    [-10, 0, 'boom', 'error', false, ''],
    [-10, 0, '', 'error', false, ''],
    [-5, 0, 'from an earlier try', 'error', false, ''],
    [0, 0, '', '', false, ''],
  ])('state %i with %i bytes and error %j: %j, bar %j, %j', (state, total, error, right, bar, percent, already) => {
    const fields = { state, total_bytes: total, progress: 40, error_message: error, already_uploaded: already === true };
    const row = queueRow(item(fields));
    expect([row.right, row.showBar, row.percent]).toEqual([right, bar, percent]);
  });

  it('shows an image icon but for videos, pulsing only while uploading', () => {
    expect(queueRow(item({ type: 0, state: -3 }))).toMatchObject({ video: false, pulsing: true });
    expect(queueRow(item({ type: 1, state: -2 }))).toMatchObject({ video: true, pulsing: false });
    expect(queueRow(item({ type: 2, state: -5 }))).toMatchObject({ video: false, pulsing: false });
  });

  it('shows the sizes when the total is known and the file size as a human text', () => {
    const row = queueRow(
      item({ state: -3, size: 1536, uploaded_bytes: 512, total_bytes: 2048, uploaded_bytes_human: '512 B', total_bytes_human: '2 KB' }),
    );
    expect([row.sizes, row.size]).toEqual(['512 B / 2 KB', '1.5 KB']);
    expect(queueRow(item({ state: -3, total_bytes: 0 })).sizes).toBe('');
    expect(queueRow(item({ state: -5, size: 0 })).size, 'an unknown size shows no "0 Bytes"').toBe('');
  });
});

describe('upload state', () => {
  it('fills missing keys and keeps the first of items sharing an id', () => {
    const state = normalizeUploadState({ items: [{ id: 1, name: 'a' }, null, { id: 1, name: 'b' }, { id: 2 }], running: true });
    expect(state.items.map((i) => [i.id, i.name])).toEqual([
      [1, 'a'],
      [2, ''],
    ]);
    expect(state).toMatchObject({ progress: 0, total_items: 0, finished: false, running: true });
    expect(normalizeUploadState(undefined).items).toEqual([]);
  });

  it.each([
    [{ total_items: 3, running: true }, true],
    [{ total_items: 3, running: true, finished: true }, false],
    [{ total_items: 0, running: true }, false],
    [{ total_items: 3, running: false }, false],
  ])('%j is a run under way: %j', (raw, under) => {
    expect(runUnderWay(normalizeUploadState(raw))).toBe(under);
  });
});

describe('indexing percentage', () => {
  const play = (events) => events.reduce((s, [name, value]) => indexingEvent(s, name, value), idleIndexing());

  it.each([
    ['finished / total, rounded', [['set_total', 3], ['set_finished', 2]], 67],
    ['capped at 100', [['set_total', 2], ['set_finished', 5]], 100],
    ['never lowered by a count', [['set_total', 4], ['set_finished', 3], ['set_finished', 1]], 75],
    ['never lowered by a larger total', [['set_total', 4], ['set_finished', 2], ['set_total', 10]], 50],
    ['nothing without a total', [['set_finished', 3]], 0],
    ['a new message starts again', [['set_total', 4], ['set_finished', 4], ['set_message', 'Faces']], 0],
    ['the same message keeps it', [['set_message', 'Dates'], ['set_total', 4], ['set_finished', 2], ['set_message', 'Dates']], 50],
    ['a count after a new message', [['set_total', 4], ['set_finished', 4], ['set_message', 'Faces'], ['set_finished', 1]], 25],
  ])('%s', (_, events, percent) => {
    expect(play(events).percent).toBe(percent);
  });

  it('shows the last message', () => {
    expect(play([['set_message', 'Dates'], ['set_message', 'Places']]).message).toBe('Places');
  });
});

describe('the tab against the back end', () => {
  let upload;
  let stores;
  let dialog;
  let runtime;

  beforeEach(async () => {
    vi.resetModules();
    upload = await import('../src/lib/upload.js');
    stores = await import('../src/lib/stores.js');
    dialog = await import('../src/lib/dialog.js');
    runtime = await import('../src/lib/runtime.js');
  });
  afterEach(removeShell);

  const folder = (id, directory) => ({ id, directory, image_count: 0, video_count: 0 });

  // The shell answering the tab's calls, the page ready for its events.
  async function backEnd(overrides = {}) {
    const shell = installShell({
      GetSyncDirectories: [folder(1, '/home/u/orvanta/library'), folder(1, '/dup'), folder(2, '/home/u/Pictures')],
      GetUploadViewModel: { items: [{ id: 5, state: -5 }], total_items: 1, running: true },
      GetSyncViewModel: { message: 'Uploading 1 item', icon: 3, last_error: 'x' },
      Sync: null,
      StartTask: null,
      CancelTask: null,
      DeleteSyncDirectory: null,
      OpenFolder: '/home/u/Videos',
      AddSyncDirectory: (path) => folder(3, path),
      IgnoreUploadItem: null,
      ...overrides,
    });
    await runtime.ready();
    return shell;
  }

  it('starts with the folders by id, the upload state and the sync status, and keeps its listeners', async () => {
    const shell = await backEnd();
    await upload.startUploadTab();
    expect(get(stores.syncFolders).map((f) => f.id)).toEqual([1, 2]);
    expect(get(stores.uploadState).items.map((i) => i.id)).toEqual([5]);
    expect(get(stores.syncStatus)).toMatchObject({ message: 'Uploading 1 item', icon: 3, last_error: '' });

    // Shown again, the tab still follows the events.
    await upload.startUploadTab();
    shell.emit('upload_viewmodel_changed', { items: [], finished: true });
    shell.emit('sync_viewmodel_changed', { message: 'All media are backed up', icon: 1 });
    shell.emit('set_total', 4);
    shell.emit('set_finished', 1);
    expect(get(stores.uploadState)).toMatchObject({ items: [], finished: true });
    expect(get(stores.syncStatus)).toMatchObject({ message: 'All media are backed up', icon: 1 });
    expect(get(stores.indexing)).toMatchObject({ total: 4, finished: 1, percent: 25 });
  });

  it('shows Index until the task ends; Cancel ends the display and cancels', async () => {
    const finish = [];
    const shell = await backEnd({ StartTask: () => new Promise((resolve) => finish.push(resolve)) });
    const first = upload.startIndex();
    await settle();
    expect(shell.calls('StartTask')).toEqual([['Run Search Indexer']]);
    expect(get(stores.indexing).active).toBe(true);
    finish[0](null);
    await first;
    expect(get(stores.indexing).active).toBe(false);

    const second = upload.startIndex();
    await settle();
    await upload.cancel();
    expect(get(stores.indexing).active).toBe(false);
    expect(shell.calls('CancelTask')).toEqual([[]]);
    // A new run is not ended by the cancelled call's end.
    const third = upload.startIndex();
    await settle();
    finish[1](null);
    await second;
    expect(get(stores.indexing).active).toBe(true);
    finish[2](null);
    await third;
    expect(get(stores.indexing).active).toBe(false);
  });

  it('adds a chosen folder once and nothing for a cancelled dialog or a refused folder', async () => {
    const shell = await backEnd();
    await upload.startUploadTab();
    await upload.addFolder();
    await upload.addFolder();
    expect(get(stores.syncFolders).map((f) => f.directory)).toEqual(['/home/u/orvanta/library', '/home/u/Pictures', '/home/u/Videos']);

    for (const answers of [{ OpenFolder: '' }, { AddSyncDirectory: null }, { OpenFolder: () => { throw new Error('no dialog'); } }]) {
      removeShell();
      const again = await backEnd(answers);
      await upload.addFolder();
      expect(get(stores.syncFolders)).toHaveLength(3);
      expect(again.calls('AddSyncDirectory').length).toBe(answers.AddSyncDirectory === null ? 1 : 0);
    }
    expect(shell.calls('AddSyncDirectory')).toEqual([['/home/u/Videos'], ['/home/u/Videos']]);
  });

  it('removes a folder only after confirmation', async () => {
    const shell = await backEnd();
    await upload.startUploadTab();
    upload.confirmRemoveFolder(get(stores.syncFolders)[0]);
    expect(get(dialog.dialog)).toMatchObject({ open: true, title: 'Remove directory', action: 'Remove' });
    expect(shell.calls('DeleteSyncDirectory')).toEqual([]);
    dialog.confirmDialog();
    await settle();
    expect(shell.calls('DeleteSyncDirectory')).toEqual([[1]]);
    expect(get(stores.syncFolders).map((f) => f.id)).toEqual([2]);
  });

  it('keeps the row when the back end fails to remove the folder', async () => {
    await backEnd({ DeleteSyncDirectory: () => { throw new Error('locked'); } });
    await upload.startUploadTab();
    expect(await upload.deleteFolder(2)).toBe(false);
    expect(get(stores.syncFolders).map((f) => f.id)).toEqual([1, 2]);
  });

  it('"directory_removed_error" shows the path; its action removes the folder and syncs again', async () => {
    let listed = [folder(1, '/home/u/orvanta/library'), folder(2, '/home/u/Pictures')];
    const shell = await backEnd({
      GetSyncDirectories: () => listed,
      DeleteSyncDirectory: (id) => {
        listed = listed.filter((f) => f.id !== id);
        return null;
      },
    });
    await upload.startUploadTab();
    shell.emit('directory_removed_error', {
      title: 'error.dir.not_on_disk_title',
      description: 'error.dir.not_on_disk_descr',
      data: folder(2, '/home/u/Pictures'),
    });
    expect(get(dialog.dialog)).toMatchObject({
      open: true,
      title: 'Directory not found on disk',
      description:
        '/home/u/Pictures: Directory has been since removed from the disk. Do you wish to remove it from the list of synced directories and continue?',
      action: 'Remove & sync',
    });
    dialog.confirmDialog();
    await settle();
    expect(shell.calls('DeleteSyncDirectory')).toEqual([[2]]);
    expect(shell.calls('Sync')).toEqual([[]]);
    expect(shell.messages.filter((m) => m.kind === 'call').map((m) => m.method).slice(-3)).toEqual([
      'DeleteSyncDirectory',
      'Sync',
      'GetSyncDirectories',
    ]);
    expect(get(stores.syncFolders).map((f) => f.id)).toEqual([1]);
  });

  it('reads the folders again once Sync returns, with the counts of its scan', async () => {
    let scanned = 0;
    const listed = () => [{ ...folder(2, '/home/u/Pictures'), image_count: 3 * scanned, video_count: scanned }];
    const shell = await backEnd({
      GetSyncDirectories: listed,
      Sync: () => {
        scanned = 1;
        return null;
      },
    });
    await upload.startUploadTab();
    expect(get(stores.syncFolders)[0]).toMatchObject({ image_count: 0, video_count: 0 });
    await upload.sync();
    expect(shell.calls('Sync')).toEqual([[]]);
    expect(get(stores.syncFolders)).toEqual([{ id: 2, directory: '/home/u/Pictures', image_count: 3, video_count: 1 }]);
  });

  it('shows a failed item\'s message and ignores it by id', async () => {
    const shell = await backEnd();
    const row = queueRow(item({ id: 9, state: -10, error_message: 'create: 500 boom' }));
    upload.showItemError(row);
    expect(get(dialog.dialog)).toMatchObject({ title: 'Upload item failed!', description: 'create: 500 boom', action: '' });
    await upload.ignoreItem(9);
    expect(shell.calls('IgnoreUploadItem')).toEqual([[9]]);
  });

  it('shows the notice that faces are not indexed in the chosen language until it is closed', async () => {
    const shell = await backEnd();
    const { notifications } = await import('../src/lib/notifications.js');
    const { locale } = await import('../src/lib/i18n.js');
    await upload.startUploadTab();
    locale.set('de-DE');
    shell.emit('index_faces_unavailable', {
      title: 'index.faces_unavailable_title',
      description: 'index.faces_unavailable_description',
    });
    expect(get(notifications)).toEqual([
      expect.objectContaining({
        type: 'warning',
        message: 'Gesichter werden nicht indiziert',
        detail: expect.stringContaining('Gesichtserkennung'),
        cancelable: true,
      }),
    ]);
  });

  it('tries every failed item again', async () => {
    const shell = await backEnd({ RetryFailedUploads: null });
    await upload.retryFailed();
    expect(shell.calls('RetryFailedUploads')).toEqual([[]]);
  });

  it('resets the tab\'s state with the shared stores', async () => {
    await backEnd();
    await upload.startUploadTab();
    stores.indexing.set({ ...idleIndexing(), active: true, percent: 40 });
    stores.resetSharedStores();
    expect(get(stores.syncFolders)).toEqual([]);
    expect(get(stores.uploadState).items).toEqual([]);
    expect(get(stores.indexing)).toEqual(idleIndexing());
  });
});
