// What the upload and settings tabs render for their stores, through Svelte's server renderer.
import { beforeEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import Upload from '../src/components/Upload.svelte';
import Settings from '../src/components/Settings.svelte';
import { locale } from '../src/lib/i18n.js';
import {
  backupSwitches,
  idleIndexing,
  indexing,
  mediaCounts,
  resetSharedStores,
  storageInfo,
  syncFolders,
  syncStatus,
  uploadState,
} from '../src/lib/stores.js';
import { normalizeUploadState } from '../src/lib/upload.js';
import { accountInfo } from '../src/lib/settings.js';

// The elements that carry data-test="name": their opening tags.
function tags(html, name) {
  return [...html.matchAll(new RegExp(`<\\w+[^>]*data-test="${name}"[^>]*>`, 'g'))].map((m) => m[0]);
}

function text(fragment) {
  return fragment
    .replace(/<!--[^]*?-->/g, '')
    .replace(/<[^>]*>/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// The text of the first element with data-test="name" (up to its tag's closing).
function textOf(html, name) {
  const start = html.search(new RegExp(`<(\\w+)[^>]*data-test="${name}"`));
  if (start < 0) return null;
  const tag = /^<(\w+)/.exec(html.slice(start))[1];
  return text(html.slice(start, html.indexOf(`</${tag}>`, start)));
}

const disabled = (tag) => /\sdisabled(\s|=|>)/.test(tag);

beforeEach(() => {
  resetSharedStores();
  locale.set('en-US');
});

describe('upload tab', () => {
  const folders = [
    { id: 1, directory: '/home/u/orvanta/library', image_count: 0, video_count: 4 },
    { id: 2, directory: '/home/u/Pictures', image_count: 8, video_count: 1 },
  ];

  it('without folders shows only the large add button, no heading', () => {
    const html = render(Upload).body;
    expect(tags(html, 'folders-add-large')).toHaveLength(1);
    expect(tags(html, 'folders-heading')).toEqual([]);
    expect(tags(html, 'folder')).toEqual([]);
  });

  it('lists the folders under the heading, with counts only when both are above zero', () => {
    syncFolders.set(folders);
    const html = render(Upload).body;
    expect(tags(html, 'folders-add-large')).toEqual([]);
    expect(textOf(html, 'folders-heading')).toBe('Synced directories');
    expect(tags(html, 'folder-path')).toHaveLength(2);
    expect(tags(html, 'folder-counts')).toHaveLength(1);
    expect(textOf(html, 'folder-counts')).toBe('8 1');
  });

  it.each([
    ['idle', {}, false, ['upload-sync', 'upload-index'], false],
    ['a run under way', { total_items: 2, running: true }, false, ['upload-cancel'], false],
    ['a finished run', { total_items: 2, running: true, finished: true }, false, ['upload-sync', 'upload-index'], false],
    ['indexing', {}, true, ['upload-cancel'], true],
  ])('%s: buttons and whether folders are locked', (_, run, indexingActive, buttons, locked) => {
    syncFolders.set(folders);
    uploadState.set(normalizeUploadState(run));
    indexing.set({ ...idleIndexing(), active: indexingActive });
    const html = render(Upload).body;
    const shown = ['upload-sync', 'upload-index', 'upload-cancel'].filter((b) => tags(html, b).length > 0);
    expect(shown).toEqual(buttons);
    expect(disabled(tags(html, 'folders-add')[0])).toBe(locked);
    expect(tags(html, 'folder-remove').map(disabled)).toEqual([locked, locked]);
  });

  it('shows the run\'s progress card and the indexing card with its percentage once a total is known', () => {
    uploadState.set(normalizeUploadState({ total_items: 9, progress: 44, running: true }));
    indexing.set({ active: true, total: 0, finished: 0, percent: 0, message: 'Syncing' });
    let html = render(Upload).body;
    expect(textOf(html, 'progress-percent')).toBe('44%');
    expect(textOf(html, 'progress-total')).toBe('Total: 9');
    expect(textOf(html, 'indexing-message')).toBe('Syncing');
    expect(tags(html, 'indexing-percent')).toEqual([]);

    indexing.set({ active: true, total: 8, finished: 2, percent: 25, message: 'Dates' });
    html = render(Upload).body;
    expect(textOf(html, 'indexing-percent')).toBe('25%');
    uploadState.set(normalizeUploadState({ total_items: 9, progress: 100, running: true, finished: true }));
    indexing.set(idleIndexing());
    html = render(Upload).body;
    expect(tags(html, 'progress-card')).toEqual([]);
    expect(tags(html, 'indexing-card')).toEqual([]);
  });

  it('shows the sync status line only with a message, its icon by number', () => {
    expect(tags(render(Upload).body, 'sync-status')).toEqual([]);
    for (const [icon, symbol] of [
      [4, 'fa-circle-exclamation'],
      [3, 'fa-arrows-rotate'],
      [2, 'fa-clock'],
      [1, 'fa-check'],
    ]) {
      syncStatus.set({ message: 'Uploading 2 items', icon, last_error: '' });
      const html = render(Upload).body;
      expect(textOf(html, 'sync-status-message')).toBe('Uploading 2 items');
      expect(tags(html, 'sync-status-icon')[0]).toContain(symbol);
    }
  });

  it('renders one queue row per item with its icon, title and right side', () => {
    uploadState.set(
      normalizeUploadState({
        items: [
          { id: 1, type: 0, state: 1, local_reference: '/p/a.jpg' },
          { id: 2, type: 1, state: -3, local_reference: '/p/clip.mp4', total_bytes: 100, progress: 30 },
          { id: 3, type: 0, state: -10, local_reference: '/p/c.jpg', error_message: '<b>refused</b>' },
          { id: 4, type: 0, state: 1, local_reference: '/p/a copy.jpg', already_uploaded: true },
          { id: 5, type: 0, state: -5, local_reference: '/p/d.jpg', size: 1536 },
        ],
      }),
    );
    const html = render(Upload).body;
    const kinds = tags(html, 'queue-icon').map((t) => /data-kind="(\w+)"/.exec(t)[1]);
    expect(kinds).toEqual(['image', 'video', 'image', 'image', 'image']);
    expect(tags(html, 'queue-icon')[1]).toContain('animate-pulse');
    expect(tags(html, 'queue-row').map((t) => /data-right="(\w*)"/.exec(t)[1])).toEqual([
      'done',
      'transfer',
      'error',
      'already',
      'size',
    ]);
    expect(textOf(html, 'queue-already')).toBe('Already backed up');
    expect(textOf(html, 'queue-size')).toBe('1.5 KB');
    expect(textOf(html, 'queue-percent')).toBe('30%');
    expect(tags(html, 'queue-ignore')).toHaveLength(1);
    expect(tags(html, 'queue-error')).toHaveLength(1);
    expect(textOf(html, 'queue-retry')).toBe('Try the failed ones again');
    expect(html).not.toContain('<b>refused</b>');
  });

  it('offers to try again only while a row failed', () => {
    const items = [
      { id: 1, type: 0, state: 1, local_reference: '/p/a.jpg' },
      { id: 5, type: 0, state: -5, local_reference: '/p/d.jpg' },
    ];
    uploadState.set(normalizeUploadState({ items }));
    expect(tags(render(Upload).body, 'queue-retry')).toEqual([]);
    uploadState.set(normalizeUploadState({ items: [...items, { id: 6, type: 0, state: -10, local_reference: '/p/e.jpg' }] }));
    const html = render(Upload).body;
    expect(tags(html, 'queue-retry')).toHaveLength(1);
    expect(tags(html, 'queue-row').map((t) => /data-right="(\w*)"/.exec(t)[1])).toEqual(['done', 'size', 'error']);
  });
});

describe('settings tab', () => {
  it('shows the account, its storage with the rounded share, the counts and the last error', () => {
    accountInfo.set({ FirstName: 'Ada', LastName: 'Lovelace', Email: 'ada@example.org', AccountID: '7001' });
    storageInfo.set({ StorageUsedPercent: 0.1234, StorageUsedHuman: '1.23 GB', StorageAvailableHuman: '10 GB' });
    mediaCounts.set({ 'media.photos': 8, 'media.videos': 1, 'media.live_photos': 0 });
    syncStatus.set({ message: '', icon: 0, last_error: 'quota <exceeded>' });
    const html = render(Settings).body;
    expect(textOf(html, 'account-name')).toBe('Ada Lovelace');
    expect(textOf(html, 'account-email')).toBe('ada@example.org');
    expect(textOf(html, 'account-id')).toBe('7001');
    expect(textOf(html, 'storage-sizes')).toBe('1.23 GB / 10 GB');
    expect(textOf(html, 'storage-percent')).toBe('12%');
    expect(tags(html, 'media-count').map((t) => /data-key="([\w.]+)"/.exec(t)[1])).toEqual([
      'media.photos',
      'media.videos',
      'media.live_photos',
    ]);
    expect([...html.matchAll(/data-test="media-count-value">(\d+)</g)].map((m) => m[1])).toEqual(['8', '1', '0']);
    expect(tags(html, 'last-error')[0]).toContain('text-danger');
    expect(textOf(html, 'last-error')).toBe('quota &lt;exceeded>');
  });

  it('shows the videos and camera switches only, as stored, and no last error when empty', () => {
    backupSwitches.set({ 'media.backup_mode': true, 'media.videos': false, 'media.camera': true });
    const html = render(Settings).body;
    expect(tags(html, 'backup-switch').map((t) => /data-key="([\w.]+)"/.exec(t)[1])).toEqual(['media.videos', 'media.camera']);
    expect(tags(html, 'backup-switch-input').map((t) => /\schecked(\s|=|>)/.test(t))).toEqual([false, true]);
    expect(tags(html, 'last-error')).toEqual([]);
  });

  it('re-labels in German', () => {
    locale.set('de-DE');
    const html = render(Settings).body;
    expect(textOf(html, 'settings-logout')).toBe('Abmelden');
  });
});
