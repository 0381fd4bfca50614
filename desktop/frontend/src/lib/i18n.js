// Translation through the front end's dictionary.
//
// A key is looked up in the current locale, then in its fallback language: "de" and "de_DE" mean
// "de-DE", "en" and "en_US" mean "en-US"; "de-AT" and "de_AT" fall back to "de-DE", every other
// locale to "en-US". A key missing in the fallback too is an error ("no translation found for "
// + locale + "." + key). Placeholders are names in double braces ("{{count}}"), replaced by the
// named values; a placeholder without a value stays as written.
import { derived, get, writable } from 'svelte/store';
import { dictionary } from './dictionary.js';

const aliases = new Map([
  ['de', 'de-DE'],
  ['de_DE', 'de-DE'],
  ['en', 'en-US'],
  ['en_US', 'en-US'],
]);
const germanFallback = new Set(['de-AT', 'de_AT']);

// The dictionary's languages, in the order the language selector offers them.
export const languages = Object.keys(dictionary);

// The locale the back end or the language selector set.
export const locale = writable('en-US');

// The dictionary language that locale names, or locale itself when it names none.
export function normalizeLocale(value) {
  return aliases.get(value) ?? value;
}

function fallbackLanguage(value) {
  return germanFallback.has(value) ? 'de-DE' : 'en-US';
}

function lookup(value, key) {
  const language = normalizeLocale(value);
  const own = Object.hasOwn(dictionary, language) ? dictionary[language] : undefined;
  if (own && Object.hasOwn(own, key)) return own[key];
  const fallback = dictionary[fallbackLanguage(value)];
  if (Object.hasOwn(fallback, key)) return fallback[key];
  return undefined;
}

function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

// The text of key in value's language; throws for a key the dictionary lacks.
export function translate(value, key, values) {
  const text = lookup(value, key);
  if (text === undefined) throw new Error(`no translation found for ${value}.${key}`);
  return fill(text, values);
}

// Whether key has a text for value (in its language or the fallback).
export function hasTranslation(value, key) {
  return typeof key === 'string' && lookup(value, key) !== undefined;
}

// A text from the back end that may be a dictionary key: the key's text, else the text as given.
export function translateOrText(value, text) {
  return hasTranslation(value, text) ? translate(value, text) : (text ?? '');
}

// For components: $t(key, values) in the current locale.
export const t = derived(locale, ($locale) => (key, values) => translate($locale, key, values));

// translate in the current locale, for plain modules.
export function tr(key, values) {
  return translate(get(locale), key, values);
}
