// The language selector's rules: it offers the dictionary's languages and shows the current
// locale normalized; a choice becomes the locale and is stored by the back end.
import { get } from 'svelte/store';
import { call } from './runtime.js';
import { languages, locale, normalizeLocale } from './i18n.js';

// The selector's entry for the current locale: its dictionary language, or "en-US" for a locale
// the dictionary lacks ("de-AT" shows as "de-DE" through its fallback).
export function selectedLanguage(value) {
  const normalized = normalizeLocale(value);
  if (languages.includes(normalized)) return normalized;
  return value === 'de-AT' || value === 'de_AT' ? 'de-DE' : 'en-US';
}

// Sets the locale to language and stores it (SetLanguage); a failure is ignored.
export function chooseLanguage(language) {
  if (language === get(locale)) return;
  locale.set(language);
  call('SetLanguage', language).catch(() => {});
}
