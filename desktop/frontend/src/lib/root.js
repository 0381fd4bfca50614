// The root: which screen shows, the selected tab, the online flag, and the root's events.
import { get, writable } from 'svelte/store';
import { call, on, ready } from './runtime.js';
import { locale, tr, translateOrText } from './i18n.js';
import { notify } from './notifications.js';
import { showDialog } from './dialog.js';
import { resetSharedStores } from './stores.js';

// "loading" (at start), "loggedIn", "onboarding" or "loggedOut" (the login screen).
export const screen = writable('loading');
// "upload", "download", "settings", "takeout" or the hidden "debug".
export const tab = writable('upload');
export const online = writable(true);

// The navigation bar's tabs, in order; "debug" is reached by the long press only.
export const tabs = ['upload', 'download', 'settings', 'takeout'];

const screenOfRoute = new Map([
  ['/onboarding', 'onboarding'],
  ['/maingrid', 'loggedIn'],
]);

let listening = false;
let updateShown = false;
// Counts screen changes, so that a navigation whose set-up call ends after a later change is
// dropped.
let changes = 0;

// Shows a tab (or the debug view) and tells the back end.
export function selectTab(id) {
  tab.set(id);
  call('SendAppEvent', 'navigated', id).catch(() => {});
}

// An ErrorMessage from the back end ({title, description, data}) in the shared dialog.
export function showErrorMessage(message) {
  const current = get(locale);
  let description = translateOrText(current, message?.description ?? '');
  const data = message?.data;
  if (data !== undefined && data !== null && data !== '') {
    description += `\n\n${typeof data === 'string' ? data : JSON.stringify(data)}`;
  }
  showDialog({ title: translateOrText(current, message?.title ?? ''), description, type: 'warning' });
}

async function navigate(route) {
  const next = screenOfRoute.get(route);
  // The back end repeats the app state's route with every change of that state (a tab shown, the
  // uploads' wake lock); the set-up belongs to the step onto a screen. Run again on a screen
  // already shown, it would add the library folder back after the user removed it.
  if (!next || next === get(screen)) return;
  const change = ++changes;
  await call('PostLoginSetup').catch(() => {});
  if (change === changes) screen.set(next);
}

function sessionInvalidated() {
  changes++;
  screen.set('loggedOut');
  tab.set('upload');
  resetSharedStores();
}

function listen() {
  if (listening) return;
  listening = true;
  on('online_changed', (value) => online.set(value === true));
  on('app_navigation', (route) => navigate(route));
  on('session_invalidated', sessionInvalidated);
  on('error_upload', showErrorMessage);
}

function showUpdate(version) {
  if (updateShown) return;
  updateShown = true;
  notify({
    type: 'info',
    message: tr('update.available'),
    detail: typeof version === 'string' ? version : '',
    action: tr('update.goto'),
    onAction: () => call('OpenDownloadsPage').catch(() => {}),
    cancelable: true,
  });
}

// Starts the root: its listeners, "ready", the online flag, the first screen, the language and
// the update notification (at most once per session). A failing call leaves its part as it was.
export async function startRoot() {
  listen();
  await ready().catch(() => {});
  call('IsOnline').catch(() => {});
  const change = changes;
  const [loggedIn, language] = await Promise.all([
    call('IsLoggedIn').catch(() => undefined),
    call('GetLanguage').catch(() => undefined),
  ]);
  if (typeof language === 'string') locale.set(language || 'en-US');
  // An event may have chosen the screen meanwhile.
  if (typeof loggedIn === 'boolean' && change === changes && get(screen) === 'loading') {
    screen.set(loggedIn ? 'loggedIn' : 'loggedOut');
  }
  if ((await call('NewVersionAvailable').catch(() => false)) === true) {
    showUpdate(await call('GetUpdateInfo').catch(() => ''));
  }
}
