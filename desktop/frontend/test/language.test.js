import { afterEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { render } from 'svelte/server';
import LanguageSelect from '../src/components/LanguageSelect.svelte';
import { locale } from '../src/lib/i18n.js';
import { chooseLanguage, selectedLanguage } from '../src/lib/language.js';
import { installShell, removeShell, settle } from './shell_stub.js';

afterEach(removeShell);

describe('language selector', () => {
  it.each([
    ['de', 'de-DE'],
    ['de_DE', 'de-DE'],
    ['de-AT', 'de-DE'],
    ['de_AT', 'de-DE'],
    ['en_US', 'en-US'],
    ['fr', 'en-US'],
    ['', 'en-US'],
  ])('shows the locale %j as %j', (value, shown) => {
    expect(selectedLanguage(value)).toBe(shown);
  });

  it('offers EN and DE with the current language chosen', () => {
    locale.set('de_AT');
    const html = render(LanguageSelect).body;
    const options = [...html.matchAll(/<option([^>]*)>([^<]*)<\/option>/g)].map((m) => [
      /value="([^"]*)"/.exec(m[1])[1],
      m[2].trim(),
      /\sselected/.test(m[1]),
    ]);
    expect(options).toEqual([
      ['en-US', 'EN', false],
      ['de-DE', 'DE', true],
    ]);
  });

  it('sets the locale and stores the choice', async () => {
    const shell = installShell({ SetLanguage: null });
    locale.set('en-US');
    chooseLanguage('de-DE');
    await settle();
    expect(get(locale)).toBe('de-DE');
    expect(shell.calls('SetLanguage')).toEqual([['de-DE']]);
  });
});
