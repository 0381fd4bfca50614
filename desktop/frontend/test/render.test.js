// What the screens render for a state, through Svelte's server renderer.
import { beforeEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import Login from '../src/components/Login.svelte';
import Onboarding from '../src/components/Onboarding.svelte';
import Dialog from '../src/components/Dialog.svelte';
import Notifications from '../src/components/Notifications.svelte';
import { loginState, normalizeLoginState } from '../src/lib/login.js';
import { onboardingStages, normalizeStages } from '../src/lib/onboarding.js';
import { online } from '../src/lib/root.js';
import { locale } from '../src/lib/i18n.js';
import { closeDialog, showDialog } from '../src/lib/dialog.js';
import { notifications } from '../src/lib/notifications.js';

const voidElements = new Set(['img', 'input', 'br', 'hr']);

// The element that carries data-test="name", as rendered: its opening tag, and for elements with
// content up to its closing tag (elements of the same tag nested inside are not expected).
function element(html, name) {
  const start = html.search(new RegExp(`<(\\w+)[^>]*data-test="${name}"`));
  if (start < 0) return null;
  const tag = /^<(\w+)/.exec(html.slice(start))[1];
  if (voidElements.has(tag)) return html.slice(start, html.indexOf('>', start) + 1);
  const end = html.indexOf(`</${tag}>`, start);
  return html.slice(start, end + tag.length + 3);
}

function text(fragment) {
  return fragment
    .replace(/<!--[^]*?-->/g, '')
    .replace(/<[^>]*>/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

function renderLogin(state, { isOnline = true, language = 'en-US' } = {}) {
  loginState.set(normalizeLoginState(state));
  online.set(isOnline);
  locale.set(language);
  return render(Login).body;
}

describe('login screen', () => {
  beforeEach(() => locale.set('en-US'));

  it('shows an error holding markup as literal text', () => {
    const html = renderLogin({ errorMessage: '<img src=x onerror=alert(1)><b>bold</b>' });
    expect(element(html, 'login-error')).toContain('&lt;img src=x onerror=alert(1)>&lt;b>bold&lt;/b>');
    expect(html).not.toContain('<b>bold</b>');
    expect(html).not.toContain('<img src=x');
  });

  it.each([
    ['en-US', 'Invalid username or password'],
    ['de_AT', 'Ungültiger Benutzername oder ungültiges Passwort'],
  ])('shows login.invalid_credentials in %s as %j', (language, message) => {
    const html = renderLogin({ errorMessage: 'login.invalid_credentials' }, { language });
    expect(text(element(html, 'login-error'))).toBe(message);
    // The general error colours both fields' rings.
    expect(element(html, 'login-email')).toContain('field-error');
    expect(element(html, 'login-password')).toContain('field-error');
  });

  it('shows a general error that is another key as given', () => {
    const html = renderLogin({ errorMessage: 'login.invalid' });
    expect(text(element(html, 'login-error'))).toBe('login.invalid');
  });

  it('shows field errors: a dictionary key translated, other texts as given', () => {
    const html = renderLogin({
      emailError: 'Email is required',
      passwordError: 'login.password_required',
      twoFactorCodeError: 'offline',
      show2FA: true,
    });
    expect(text(element(html, 'login-email-error'))).toBe('Email is required');
    expect(text(element(html, 'login-password-error'))).toBe('login.password_required');
    expect(text(element(html, 'login-2fa-error'))).toBe('Internet connection required');
    expect(element(html, 'login-email')).toContain('field-error');
    expect(element(html, 'login-error')).toBeNull();
  });

  it('shows no errors and no red rings for a clean state', () => {
    const html = renderLogin({});
    for (const name of ['login-error', 'login-email-error', 'login-password-error']) expect(element(html, name)).toBeNull();
    expect(html).not.toContain('field-error');
  });

  it('shows the second-factor field only with show2FA', () => {
    expect(element(renderLogin({}), 'login-2fa')).toBeNull();
    const field = element(renderLogin({ show2FA: true }), 'login-2fa');
    expect(field).toContain('autocomplete="one-time-code"');
    expect(field).toContain('inputmode="numeric"');
  });

  it.each([
    [{ loginButtonEnabled: true }, true, true],
    [{ isLoginLoading: true }, true, true],
    [{ loginButtonEnabled: true }, false, false],
    [{}, true, false],
    [{ loginButtonEnabled: false, isLoginLoading: false, email: 'a@b.c' }, true, false],
  ])('the button for %j online=%j is enabled: %j', (state, isOnline, enabled) => {
    const button = element(renderLogin(state, { isOnline }), 'login-submit');
    expect(/\sdisabled(\s|=|>)/.test(button)).toBe(!enabled);
  });

  it('shows the progress text while loading, else the login label', () => {
    expect(text(element(renderLogin({ isLoginLoading: true, inProgressMessage: 'Signing in…' }), 'login-submit'))).toBe(
      'Signing in…',
    );
    expect(text(element(renderLogin({ isLoginLoading: true }), 'login-submit'))).toBe('Login');
    expect(text(element(renderLogin({}, { language: 'de' }), 'login-submit'))).toBe('Anmelden');
  });

  it.each([
    [undefined, 'logo-prod'],
    [0, 'logo-prod'],
    [1, 'logo-test'],
    [2, 'logo-local'],
    [7, 'logo-prod'],
  ])('the environment %j shows %s', (currentEnvironment, logo) => {
    const image = element(renderLogin({ currentEnvironment }), 'login-logo');
    expect(image).toMatch(new RegExp(`src="[^"]*${logo}\\.svg"`));
  });

  it('shows the offline banner only while offline', () => {
    expect(element(renderLogin({}, { isOnline: true }), 'login-offline')).toBeNull();
    expect(text(element(renderLogin({}, { isOnline: false }), 'login-offline'))).toBe('Internet connection required');
  });
});

describe('onboarding screen', () => {
  it('shows each stage with its icon and label, the pending ones at 40 % opacity', () => {
    onboardingStages.set(
      normalizeStages({
        stages: [
          { id: 'account', label: 'Account', status: 2, count_label: '1' },
          { id: 'media', label: 'Media', status: 1, count_label: '250 media' },
          { id: 'albums', label: 'Albums' },
        ],
      }),
    );
    const html = render(Onboarding).body;
    const rows = [...html.matchAll(/<li[^>]*data-test="onboarding-stage"[^]*?<\/li>/g)].map((m) => m[0]);
    expect(rows).toHaveLength(3);
    const described = rows.map((row) => ({
      status: /data-status="(\d+)"/.exec(row)[1],
      faded: /class="[^"]*\bopacity-40\b/.test(row),
      icon: /<i class="([^"]*)"/.exec(row)[1].split(' ').find((c) => c.startsWith('fa-') && !/^fa-(solid|regular|spin)$/.test(c)),
      text: text(row),
    }));
    expect(described).toEqual([
      { status: '2', faded: false, icon: 'fa-circle-check', text: 'Account 1' },
      { status: '1', faded: false, icon: 'fa-spinner', text: 'Media 250 media' },
      { status: '0', faded: true, icon: 'fa-circle', text: 'Albums' },
    ]);
  });

  it('keeps stages with a missing or repeated id apart', () => {
    const stages = normalizeStages({ stages: [{ label: 'a' }, { label: 'b' }, { id: 'x' }, { id: 'x' }] });
    expect(new Set(stages.map((s) => s.key)).size).toBe(4);
    expect(render(Onboarding).body).toBeTruthy();
  });
});

describe('dialog and notifications', () => {
  it('shows the description as plain text with a copy button, and ok without an action', () => {
    locale.set('en-US');
    showDialog({ title: 'Upload item failed!', description: 'bad <script>x</script>\n\nmore' });
    const html = render(Dialog).body;
    closeDialog();
    expect(element(html, 'dialog-description')).toContain('bad &lt;script>x&lt;/script>');
    expect(element(html, 'dialog-copy')).not.toBeNull();
    expect(text(element(html, 'dialog-close'))).toBe('OK');
    expect(element(html, 'dialog-action')).toBeNull();
  });

  it('offers cancel beside a red action in the warning style', () => {
    locale.set('de-DE');
    showDialog({ title: 't', description: '', action: 'Remove & sync' });
    const html = render(Dialog).body;
    closeDialog();
    expect(text(element(html, 'dialog-close'))).toBe('Abbrechen');
    expect(element(html, 'dialog-action')).toContain('btn-danger');
    expect(element(html, 'dialog-copy')).toBeNull();
  });

  it('shows a notification detail as plain text with its action and close button', () => {
    notifications.set([
      { id: '_abcdefg', message: 'New', detail: '<i>1.7.0</i>', type: 'info', action: 'Go', cancelable: true, inProgress: false },
    ]);
    const html = render(Notifications).body;
    notifications.set([]);
    expect(element(html, 'notification-detail')).toContain('&lt;i>1.7.0&lt;/i>');
    expect(text(element(html, 'notification-action'))).toBe('Go');
    expect(element(html, 'notification-close')).not.toBeNull();
  });
});
