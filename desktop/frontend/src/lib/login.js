// The login screen's state and the rules for what it shows.
import { writable } from 'svelte/store';
import { call, on } from './runtime.js';
import { translate, translateOrText } from './i18n.js';

// The login view state's keys read by the screen; the back end leaves zero values out.
const texts = [
  'email',
  'password',
  'twoFactorCode',
  'emailError',
  'passwordError',
  'twoFactorCodeError',
  'errorMessage',
  'inProgressMessage',
  'registerLink',
  'forgotPasswordLink',
];
const flags = ['isPasswordVisible', 'isLoginLoading', 'show2FA', 'loginButtonEnabled'];

// The environments of the state's currentEnvironment; anything else is production.
export const environment = { prod: 0, test: 1, local: 2 };

// A login state with every key present: missing texts empty, flags false, the environment
// production.
export function normalizeLoginState(raw) {
  const state = raw && typeof raw === 'object' ? raw : {};
  const out = {};
  for (const key of texts) out[key] = typeof state[key] === 'string' ? state[key] : '';
  for (const key of flags) out[key] = state[key] === true;
  out.currentEnvironment = Number.isInteger(state.currentEnvironment) ? state.currentEnvironment : environment.prod;
  return out;
}

export const loginState = writable(normalizeLoginState({}));

// The button works only online, and while the state allows a login or one is under way.
export function loginButtonEnabled(state, online) {
  return online && (state.loginButtonEnabled || state.isLoginLoading);
}

// The general error: "login.invalid_credentials" as the dictionary's "login.invalid", anything
// else as given.
export function generalErrorText(message, locale) {
  return message === 'login.invalid_credentials' ? translate(locale, 'login.invalid') : message;
}

// A field error: a dictionary key translated, any other text (the core hands most of them over
// translated already) as given.
export function fieldErrorText(message, locale) {
  return translateOrText(locale, message);
}

let listening = false;

// Reads the current state and follows "login_viewmodel_changed" (once per page).
export function followLoginState() {
  if (!listening) {
    listening = true;
    on('login_viewmodel_changed', (state) => loginState.set(normalizeLoginState(state)));
  }
  call('GetLoginViewModel').then(
    (state) => loginState.set(normalizeLoginState(state)),
    () => {},
  );
}

// The last login event sent; the next one waits for it, since the shell runs each call on a
// thread of its own and typed texts must reach the view model in the order they were typed.
let lastLoginEvent = Promise.resolve();

// A login screen event for the view model: "tap_logo", "login", "toggle_password_visibility",
// or a field ("email", "password", "2fa_code") with its text. Events go one after another.
export function sendLoginEvent(name, value = '') {
  lastLoginEvent = lastLoginEvent.then(() => call('SendLoginEvent', name, value).catch(() => {}));
  return lastLoginEvent;
}
