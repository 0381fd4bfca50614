import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';
import { countsOf, fullName, serviceAddress, storageLine, switchesOf } from '../src/lib/settings.js';

describe('records', () => {
  it.each([
    [{ StorageUsedPercent: 0.4567 }, 46, 46],
    [{ StorageUsedPercent: 0.005 }, 1, 1],
    [{ StorageUsedPercent: 1.2 }, 120, 100],
    [{}, 0, 0],
    [null, 0, 0],
  ])('storage %j: %i %% and a bar of %i', (storage, percent, bar) => {
    expect(storageLine(storage)).toMatchObject({ percent, bar });
  });

  it.each([
    [{ BackupMode: 'all', Videos: true, Camera: false }, { 'media.backup_mode': true, 'media.videos': true, 'media.camera': false }],
    [{ BackupMode: 'manual', Camera: true }, { 'media.backup_mode': false, 'media.videos': false, 'media.camera': true }],
    [undefined, { 'media.backup_mode': false, 'media.videos': false, 'media.camera': false }],
  ])('upload settings %j give the switches %j', (settings, switches) => {
    expect(switchesOf(settings)).toEqual(switches);
  });

  it('keys the counts by their dictionary keys', () => {
    expect(countsOf({ Photos: 8, Videos: 1, LivePhotos: 2, NotUploaded: 3 })).toEqual({
      'media.photos': 8,
      'media.videos': 1,
      'media.live_photos': 2,
    });
    expect(countsOf({ Photos: 'x' })['media.photos']).toBe(0);
  });

  it.each([
    [{ FirstName: 'Ada', LastName: 'Lovelace' }, 'Ada Lovelace'],
    [{ FirstName: 'Ada' }, 'Ada'],
    [{ LastName: 'Lovelace' }, 'Lovelace'],
    [null, ''],
  ])('the name of %j is %j', (account, name) => {
    expect(fullName(account)).toBe(name);
  });

  it.each([
    [{ registerLink: 'https://api.example.org/register' }, 'https://api.example.org'],
    [{ registerLink: 'http://127.0.0.1:8383/register' }, 'http://127.0.0.1:8383'],
    [{ registerLink: '' }, ''],
    [{ registerLink: 'https://elsewhere.example/signup' }, ''],
  ])('the service of %j is %j', (state, address) => {
    expect(serviceAddress(state)).toBe(address);
  });
});

describe('the tab against the back end', () => {
  let settings;
  let stores;
  let dialog;
  let runtime;
  let notifications;
  let i18n;

  beforeEach(async () => {
    vi.resetModules();
    settings = await import('../src/lib/settings.js');
    stores = await import('../src/lib/stores.js');
    dialog = await import('../src/lib/dialog.js');
    runtime = await import('../src/lib/runtime.js');
    notifications = await import('../src/lib/notifications.js');
    i18n = await import('../src/lib/i18n.js');
  });
  afterEach(removeShell);

  async function backEnd(overrides = {}) {
    const shell = installShell({
      GetAccount: { Email: 'ada@example.org', FirstName: 'Ada', LastName: 'Lovelace', AccountID: '7001' },
      GetStorage: { StorageUsedPercent: 0.25, StorageUsedHuman: '1 GB', StorageAvailableHuman: '4 GB' },
      GetSyncViewModel: { message: 'Syncing', icon: 3, last_error: 'quota exceeded' },
      GetMediaInfo: { Photos: 8, Videos: 1, LivePhotos: 0 },
      GetUploadSettings: { BackupMode: 'all', Videos: true, Camera: true },
      GetLoginViewModel: { registerLink: 'http://127.0.0.1:8383/register' },
      SetBackup: null,
      Logout: null,
      ...overrides,
    });
    await runtime.ready();
    return shell;
  }

  it('reads what it shows and follows the counts and the storage', async () => {
    const shell = await backEnd();
    await settings.startSettingsTab().loaded;
    expect(get(settings.accountInfo)).toMatchObject({ FirstName: 'Ada', AccountID: '7001' });
    expect(get(stores.storageInfo)).toMatchObject({ StorageUsedPercent: 0.25 });
    expect(get(stores.syncStatus).last_error).toBe('quota exceeded');
    expect(get(stores.mediaCounts)).toEqual({ 'media.photos': 8, 'media.videos': 1, 'media.live_photos': 0 });
    expect(get(stores.backupSwitches)).toEqual({ 'media.backup_mode': true, 'media.videos': true, 'media.camera': true });

    shell.emit('media_info_changed', { Photos: 9, Videos: 2, LivePhotos: 1 });
    shell.emit('storage_state_changed', { StorageUsedPercent: 0.5 });
    expect(get(stores.mediaCounts)).toEqual({ 'media.photos': 9, 'media.videos': 2, 'media.live_photos': 1 });
    expect(get(stores.storageInfo)).toEqual({ StorageUsedPercent: 0.5 });
  });

  it('follows the last error only while shown', async () => {
    const shell = await backEnd();
    const tab = settings.startSettingsTab();
    await tab.loaded;
    shell.emit('sync_viewmodel_changed', { message: 'Done', icon: 1, last_error: 'network down' });
    expect(get(stores.syncStatus).last_error).toBe('network down');
    shell.emit('sync_viewmodel_changed', { message: 'Done', icon: 1 });
    expect(get(stores.syncStatus).last_error).toBe('');
    tab.stop();
    shell.emit('sync_viewmodel_changed', { last_error: 'after leaving' });
    expect(get(stores.syncStatus).last_error).toBe('');
  });

  it('leaves a part as it was when its call fails', async () => {
    await backEnd({
      GetStorage: () => {
        throw new Error('offline');
      },
      GetMediaInfo: () => {
        throw new Error('locked');
      },
    });
    stores.mediaCounts.set({ 'media.photos': 3, 'media.videos': 0, 'media.live_photos': 0 });
    await settings.startSettingsTab().loaded;
    expect(get(settings.accountInfo)).toBeNull();
    expect(get(stores.mediaCounts)['media.photos']).toBe(3);
    expect(get(stores.backupSwitches)['media.videos']).toBe(true);
  });

  it('stores a switch with SetBackup', async () => {
    const shell = await backEnd();
    await settings.startSettingsTab().loaded;
    await settings.setBackup('media.videos', false);
    expect(shell.calls('SetBackup')).toEqual([['media.videos', false]]);
    expect(get(stores.backupSwitches)['media.videos']).toBe(false);
  });

  it('logs out only after confirmation', async () => {
    const shell = await backEnd();
    settings.confirmLogout();
    expect(get(dialog.dialog)).toMatchObject({ open: true, title: 'Logout', action: 'Logout' });
    expect(shell.calls('Logout')).toEqual([]);
    dialog.confirmDialog();
    await settle();
    expect(shell.calls('Logout')).toEqual([[]]);
  });

  it.each([
    ['webapp', 'http://127.0.0.1:8383/'],
    ['support', 'http://127.0.0.1:8383/support'],
  ])('opens the %s page of the chosen service', async (page, url) => {
    const shell = await backEnd();
    await settings.openServicePage(page);
    expect(shell.messages.filter((m) => m.kind === 'open')).toEqual([{ kind: 'open', url }]);
    expect(get(notifications.notifications)).toEqual([]);
  });

  it.each([
    ['en-US', 'The page could not be opened in a browser'],
    ['de-DE', 'Die Seite konnte in keinem Browser geöffnet werden'],
  ])('says in %s why no browser shows the page', async (language, message) => {
    await backEnd();
    i18n.locale.set(language);
    const post = window.webkit.messageHandlers.orvanta.postMessage;
    window.webkit.messageHandlers.orvanta.postMessage = async (m) => {
      if (m.kind === 'open') throw `cannot open "${m.url}": no browser here`;
      return post(m);
    };
    await settings.openServicePage('support');
    expect(get(notifications.notifications)).toEqual([
      expect.objectContaining({
        type: 'error',
        message,
        detail: 'cannot open "http://127.0.0.1:8383/support": no browser here',
      }),
    ]);
  });
});
