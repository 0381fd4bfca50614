import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { dictionary } from '../src/lib/dictionary.js';
import { tabs } from '../src/lib/root.js';
import { hasTranslation, normalizeLocale, translate, translateOrText } from '../src/lib/i18n.js';

describe('translate', () => {
  it.each([
    ['de-DE', 'Anmelden'],
    ['de', 'Anmelden'],
    ['de_DE', 'Anmelden'],
    ['de-AT', 'Anmelden'],
    ['de_AT', 'Anmelden'],
    ['en-US', 'Login'],
    ['en', 'Login'],
    ['en_US', 'Login'],
    ['fr', 'Login'],
    ['de-CH', 'Login'],
    ['', 'Login'],
  ])('locale %j reads "login" as %j', (locale, text) => {
    expect(translate(locale, 'login')).toBe(text);
  });

  it('names the locale and key that no language has', () => {
    expect(() => translate('de_AT', 'login.email_required')).toThrow(
      new Error('no translation found for de_AT.login.email_required'),
    );
  });

  it('fills placeholders by name and leaves unknown ones', () => {
    expect(translate('en-US', 'state.waiting_multi', { count: 3 })).toBe('3 items waiting');
    expect(translate('de', 'diff.ago', { time: '5 Minuten' })).toBe('vor 5 Minuten');
    expect(translate('en', 'state.waiting_multi', {})).toBe('{{count}} items waiting');
  });

  it('translates the back-end texts that are keys and keeps the others', () => {
    expect(translateOrText('en-US', 'error.dir.scan_failed')).toBe('Scanning local media failed.');
    expect(translateOrText('de-AT', 'error.dir.scan_failed')).toBe(
      'Das Durchsuchen der lokalen Medien ist fehlgeschlagen.',
    );
    expect(translateOrText('en-US', 'Email is required')).toBe('Email is required');
    expect(translateOrText('en-US', 'constructor')).toBe('constructor');
    expect(hasTranslation('en-US', undefined)).toBe(false);
  });

  it('normalizes the locale aliases only', () => {
    expect(['de', 'de_DE', 'en', 'en_US', 'de_AT', 'fr'].map(normalizeLocale)).toEqual([
      'de-DE',
      'de-DE',
      'en-US',
      'en-US',
      'de_AT',
      'fr',
    ]);
  });
});

describe('dictionary', () => {
  it('has the same 126 keys in both languages, each with a text', () => {
    const english = Object.keys(dictionary['en-US']).sort();
    expect(english).toHaveLength(126);
    expect(Object.keys(dictionary['de-DE']).sort()).toEqual(english);
    for (const language of ['en-US', 'de-DE']) {
      for (const key of english) expect(dictionary[language][key], `${language}.${key}`).not.toBe('');
      expect(dictionary[language]['en-US']).toBe('EN');
      expect(dictionary[language]['de-DE']).toBe('DE');
    }
  });
});

// A key the dictionary lacks makes its screen throw when it renders.
it('has every key that the sources translate, and the tab labels', () => {
  const src = new URL('../src', import.meta.url).pathname;
  const used = new Set(tabs);
  for (const entry of readdirSync(src, { recursive: true })) {
    if (!/\.(svelte|js)$/.test(entry)) continue;
    const text = readFileSync(join(src, entry), 'utf8');
    for (const match of text.matchAll(/(?:\$t|\btr)\(\s*'([^']+)'|\btranslate\([\w$]+,\s*'([^']+)'/g)) {
      used.add(match[1] ?? match[2]);
    }
  }
  expect(used).toContain('login.invalid');
  expect(used).toContain('update.goto');
  expect([...used].filter((key) => !Object.hasOwn(dictionary['en-US'], key))).toEqual([]);
});
