import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installShell, removeShell, settle } from './shell_stub.js';

let root;
let i18n;
let notifications;
let stores;
let dialog;

// A fresh page: every module with its start state.
beforeEach(async () => {
  vi.resetModules();
  root = await import('../src/lib/root.js');
  i18n = await import('../src/lib/i18n.js');
  notifications = await import('../src/lib/notifications.js');
  stores = await import('../src/lib/stores.js');
  dialog = await import('../src/lib/dialog.js');
});
afterEach(removeShell);

function backEnd(overrides = {}) {
  return {
    IsOnline: null,
    IsLoggedIn: false,
    GetLanguage: '',
    NewVersionAvailable: false,
    GetUpdateInfo: '',
    OpenDownloadsPage: null,
    PostLoginSetup: null,
    SendAppEvent: null,
    ...overrides,
  };
}

describe('start', () => {
  it.each([
    ['de_AT', 'Anmelden'],
    ['de', 'Anmelden'],
    ['fr', 'Login'],
    ['', 'Login'],
  ])('the language %j shows %j', async (language, text) => {
    installShell(backEnd({ GetLanguage: language }));
    await root.startRoot();
    expect(i18n.tr('login')).toBe(text);
  });

  it.each([
    [true, 'loggedIn'],
    [false, 'loggedOut'],
  ])('IsLoggedIn %j leads to %j', async (loggedIn, screen) => {
    installShell(backEnd({ IsLoggedIn: loggedIn }));
    expect(get(root.screen)).toBe('loading');
    await root.startRoot();
    expect(get(root.screen)).toBe(screen);
  });

  it('stays loading when IsLoggedIn fails', async () => {
    installShell(
      backEnd({
        IsLoggedIn: () => {
          throw new Error('no core');
        },
      }),
    );
    await root.startRoot();
    expect(get(root.screen)).toBe('loading');
  });

  it('says ready once its listeners exist, then asks for the online flag', async () => {
    const shell = installShell(backEnd());
    window.webkit.messageHandlers.orvanta.postMessage = new Proxy(window.webkit.messageHandlers.orvanta.postMessage, {
      apply(target, self, [message]) {
        // The shell's first event right after "ready".
        if (message.kind === 'ready') window.__orvanta.emit('online_changed', 'false');
        return Reflect.apply(target, self, [message]);
      },
    });
    await root.startRoot();
    expect(shell.messages.map((m) => m.method ?? m.kind).slice(0, 2)).toEqual(['ready', 'IsOnline']);
    expect(get(root.online)).toBe(false);
    shell.emit('online_changed', true);
    expect(get(root.online)).toBe(true);
  });

  it('shows a newer version in one notification per session, without time limit', async () => {
    vi.useFakeTimers();
    try {
      const shell = installShell(backEnd({ NewVersionAvailable: true, GetUpdateInfo: '1.7.0', GetLanguage: 'de' }));
      await root.startRoot();
      await root.startRoot();
      const list = get(notifications.notifications);
      expect(list).toHaveLength(1);
      expect(list[0]).toMatchObject({
        type: 'info',
        message: 'Eine neue Version ist verfügbar: ',
        detail: '1.7.0',
        action: 'Zur Download-Seite',
        cancelable: true,
      });
      expect(list[0].id).toMatch(/^_[0-9a-z]{7}$/);
      vi.advanceTimersByTime(24 * 3600 * 1000);
      expect(get(notifications.notifications)).toHaveLength(1);
      list[0].onAction();
      await vi.runAllTimersAsync();
      expect(shell.calls('OpenDownloadsPage')).toEqual([[]]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows no notification without a newer version', async () => {
    const shell = installShell(backEnd({ NewVersionAvailable: false }));
    await root.startRoot();
    expect(get(notifications.notifications)).toEqual([]);
    expect(shell.calls('GetUpdateInfo')).toEqual([]);
  });
});

describe('events', () => {
  let shell;
  let finishSetup;
  beforeEach(async () => {
    shell = installShell(
      backEnd({ PostLoginSetup: () => new Promise((resolve) => (finishSetup = () => resolve(null))) }),
    );
    await root.startRoot();
  });

  it.each([
    ['/onboarding', 'onboarding'],
    ['/maingrid', 'loggedIn'],
  ])('app_navigation %j runs PostLoginSetup, then shows %j', async (route, screen) => {
    shell.emit('app_navigation', route);
    await settle();
    expect(shell.calls('PostLoginSetup')).toEqual([[]]);
    expect(get(root.screen)).toBe('loggedOut');
    finishSetup();
    await settle();
    expect(get(root.screen)).toBe(screen);
  });

  it('runs PostLoginSetup only on the step onto a screen, not for the route repeated there', async () => {
    for (let i = 0; i < 3; i++) shell.emit('app_navigation', '/maingrid');
    await settle();
    finishSetup();
    await settle();
    expect(get(root.screen)).toBe('loggedIn');
    const steps = shell.calls('PostLoginSetup').length;
    shell.emit('app_navigation', '/maingrid');
    await settle();
    expect(shell.calls('PostLoginSetup')).toHaveLength(steps);
    expect(get(root.screen)).toBe('loggedIn');
  });

  it('ignores other routes', async () => {
    shell.emit('app_navigation', '/settings');
    shell.emit('app_navigation', 'constructor');
    await settle();
    expect(shell.calls('PostLoginSetup')).toEqual([]);
    expect(get(root.screen)).toBe('loggedOut');
  });

  it('session_invalidated shows the login, selects upload and resets the shared stores', async () => {
    shell.emit('app_navigation', '/maingrid');
    await settle();
    finishSetup();
    await settle();
    root.selectTab('settings');
    stores.mediaCounts.set({ 'media.photos': 8, 'media.videos': 1, 'media.live_photos': 0 });
    stores.exportState.update((s) => ({ ...s, running: true, total: 5, failed: ['a.jpg'] }));
    stores.takeoutState.update((s) => ({ ...s, folder: '/tmp/takeout', running: true }));
    stores.syncStatus.set({ message: 'Syncing', icon: 3, last_error: 'boom' });

    shell.emit('session_invalidated');
    expect(get(root.screen)).toBe('loggedOut');
    expect(get(root.tab)).toBe('upload');
    expect(get(stores.mediaCounts)).toEqual({ 'media.photos': 0, 'media.videos': 0, 'media.live_photos': 0 });
    expect(get(stores.exportState)).toEqual({ running: false, finished: 0, total: -1, message: '', failed: [] });
    expect(get(stores.takeoutState)).toMatchObject({ folder: '', running: false, total: -1, failed: [] });
    expect(get(stores.syncStatus)).toEqual({ message: '', icon: 0, last_error: '' });
    expect(shell.calls('SendAppEvent')).toEqual([['navigated', 'settings']]);
  });

  it('a navigation whose set-up ends after the session was lost does not leave the login', async () => {
    shell.emit('app_navigation', '/maingrid');
    await settle();
    shell.emit('session_invalidated');
    finishSetup();
    await settle();
    expect(get(root.screen)).toBe('loggedOut');
  });

  it('error_upload shows the translated title and description, then the data', () => {
    shell.emit('error_upload', {
      title: 'error.dir.sync_dir_title',
      description: 'error.dir.scan_failed',
      data: 'open /photos: permission denied',
    });
    expect(get(dialog.dialog)).toMatchObject({
      open: true,
      type: 'warning',
      title: 'Error syncing directory',
      description: 'Scanning local media failed.\n\nopen /photos: permission denied',
    });
    shell.emit('error_upload', { title: 'error.dir.sync_dir_title', description: 'error.dir.parent_synced' });
    expect(get(dialog.dialog).description).toBe('Parent directory has already been synced!');
  });
});
