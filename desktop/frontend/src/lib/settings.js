// The settings tab: the account and its storage, the media counts, the backup switches, the
// sync status's last error, the service's pages and the logout.
import { writable } from 'svelte/store';
import { call, on, openURL } from './runtime.js';
import { tr } from './i18n.js';
import { showDialog } from './dialog.js';
import { notify } from './notifications.js';
import { backupSwitches, mediaCounts, storageInfo, syncStatus } from './stores.js';

// The switches the backup card shows ("media.backup_mode" is kept but not shown).
export const shownSwitches = ['media.videos', 'media.camera'];

// The account as GetAccount answers it (Email, FirstName, LastName, AccountID), or null.
export const accountInfo = writable(null);

function count(value) {
  return Number.isFinite(value) ? Math.trunc(value) : 0;
}

// The media counts keyed by their dictionary keys.
export function countsOf(info) {
  const record = info && typeof info === 'object' ? info : {};
  return {
    'media.photos': count(record.Photos),
    'media.videos': count(record.Videos),
    'media.live_photos': count(record.LivePhotos),
  };
}

// The backup switches of the upload settings, keyed by their dictionary keys.
export function switchesOf(settings) {
  const record = settings && typeof settings === 'object' ? settings : {};
  return {
    'media.backup_mode': record.BackupMode === 'all',
    'media.videos': record.Videos === true,
    'media.camera': record.Camera === true,
  };
}

// The storage line: used and available sizes, the used share in percent (rounded) and the bar's
// width (the share held between 0 and 100).
export function storageLine(storage) {
  const record = storage && typeof storage === 'object' ? storage : {};
  const share = Number.isFinite(record.StorageUsedPercent) ? record.StorageUsedPercent : 0;
  const percent = Math.round(share * 100);
  return {
    used: typeof record.StorageUsedHuman === 'string' ? record.StorageUsedHuman : '',
    available: typeof record.StorageAvailableHuman === 'string' ? record.StorageAvailableHuman : '',
    percent,
    bar: Math.min(Math.max(percent, 0), 100),
  };
}

// "First Last", without a dangling space when one of them is empty.
export function fullName(account) {
  return [account?.FirstName, account?.LastName].filter((p) => typeof p === 'string' && p !== '').join(' ');
}

function setLastError(snapshot) {
  const lastError = typeof snapshot?.last_error === 'string' ? snapshot.last_error : '';
  syncStatus.update((s) => ({ ...s, last_error: lastError }));
}

let listening = false;

// Registers the counts' and the storage's listeners (once per page; they stay) and the sync
// status's, reads what the tab shows, and answers the function that removes the sync status's
// listener when the tab is left. A failing call leaves its part as it was.
export function startSettingsTab() {
  if (!listening) {
    listening = true;
    on('media_info_changed', (info) => mediaCounts.set(countsOf(info)));
    on('storage_state_changed', (storage) => storageInfo.set(storage && typeof storage === 'object' ? storage : null));
  }
  const stopSync = on('sync_viewmodel_changed', setLastError);
  const loaded = Promise.all([
    Promise.all([call('GetAccount'), call('GetStorage')]).then(
      ([account, storage]) => {
        accountInfo.set(account && typeof account === 'object' ? account : null);
        storageInfo.set(storage && typeof storage === 'object' ? storage : null);
      },
      () => {},
    ),
    call('GetSyncViewModel').then(setLastError, () => {}),
    call('GetMediaInfo').then((info) => mediaCounts.set(countsOf(info)), () => {}),
    call('GetUploadSettings').then((settings) => backupSwitches.set(switchesOf(settings)), () => {}),
  ]);
  return { stop: stopSync, loaded };
}

// A switch of the backup card: shown at once, stored by the back end.
export function setBackup(key, on) {
  backupSwitches.update((s) => ({ ...s, [key]: on }));
  return call('SetBackup', key, on).catch(() => {});
}

// Logout asks first; the screen changes when the back end reports the session's end.
export function confirmLogout() {
  showDialog({
    title: tr('logout'),
    description: tr('logout_description'),
    action: tr('logout'),
    onConfirm: () => call('Logout').catch(() => {}),
  });
}

// The service's address for the chosen environment: the login screen's register link without
// its "/register".
export function serviceAddress(loginState) {
  const link = typeof loginState?.registerLink === 'string' ? loginState.registerLink : '';
  return link.endsWith('/register') ? link.slice(0, -'/register'.length) : '';
}

// The service's web application ("webapp") or its support page ("support") in the browser; when
// no browser opens it, a notification says so with the reason.
export async function openServicePage(page) {
  const base = serviceAddress(await call('GetLoginViewModel').catch(() => null));
  if (!base) return;
  try {
    await openURL(page === 'support' ? `${base}/support` : base);
  } catch (err) {
    notify({ type: 'error', message: tr('error.browser.open_failed'), detail: err?.message ?? String(err) });
  }
}
