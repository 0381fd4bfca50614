// What the download and Takeout tabs and the debug view render for a state, through Svelte's
// server renderer.
import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import Download from '../src/components/Download.svelte';
import Takeout from '../src/components/Takeout.svelte';
import Debug from '../src/components/Debug.svelte';
import { exportState, resetSharedStores, takeoutState } from '../src/lib/stores.js';
import { exportFolder } from '../src/lib/export_store.js';
import { doctor } from '../src/lib/debug.js';
import { locale } from '../src/lib/i18n.js';

// The data-test names present in html, and the text of each element named name.
const present = (html) => new Set([...html.matchAll(/data-test="([\w-]+)"/g)].map((m) => m[1]));
function texts(html, name) {
  const out = [];
  for (const m of html.matchAll(new RegExp(`<(\\w+)[^>]*data-test="${name}"[^>]*>([^]*?)</\\1>`, 'g'))) {
    out.push(m[2].replace(/<!--[^]*?-->/g, '').replace(/<[^>]*>/g, '').replace(/\s+/g, ' ').trim());
  }
  return out;
}
const progressValue = (html, name) => Number(new RegExp(`data-test="${name}"[^>]*data-percent="(\\d+)"`).exec(html)[1]);

afterEach(() => {
  resetSharedStores();
  exportFolder.set('');
  locale.set('en-US');
});

describe('download tab', () => {
  it.each([
    ['no folder', '', {}, ['download-select'], ['download-start', 'download-running']],
    ['a folder, idle', '/e', {}, ['download-path', 'download-start'], ['download-select', 'download-running']],
    ['total unknown', '/e', { running: true }, ['download-spinner', 'download-stop'], ['download-start', 'download-progress']],
    ['total known', '/e', { running: true, total: 4, finished: 1 }, ['download-progress'], ['download-spinner']],
  ])('%s', (_, folder, state, shown, hidden) => {
    exportFolder.set(folder);
    exportState.update((s) => ({ ...s, ...state }));
    const html = render(Download).body;
    for (const name of shown) expect(present(html)).toContain(name);
    for (const name of hidden) expect(present(html)).not.toContain(name);
  });

  it('shows progress in percent with the total, the change button disabled, and the failed names', () => {
    exportFolder.set('/e');
    exportState.set({ running: true, total: 3, finished: 2, message: 'b.jpg', failed: ['a.jpg', '<b>x</b>.jpg'] });
    const html = render(Download).body;
    expect(progressValue(html, 'download-progress')).toBe(67);
    expect(texts(html, 'download-total')).toEqual(['67 % · Total: 3']);
    expect(texts(html, 'download-message')).toEqual(['b.jpg']);
    expect(/<button[^>]*disabled[^>]*data-test="download-change"/.test(html)).toBe(true);
    expect(texts(html, 'download-failed')[0]).toMatch(/^Failed items \(2\)/);
    expect(texts(html, 'download-failed-name')).toEqual(['a.jpg', '&lt;b>x&lt;/b>.jpg']);
  });
});

describe('takeout tab', () => {
  it.each([
    ['preparing, no extraction total', {}, ['takeout-spinner'], ['takeout-extract-progress', 'takeout-progress']],
    ['extracting', { extractCurrent: 1, extractTotal: 3 }, ['takeout-extract-progress'], ['takeout-spinner']],
    ['importing', { total: 8, imported: 2, current: 'a.jpg' }, ['takeout-progress', 'takeout-current'], ['takeout-spinner']],
  ])('%s', (_, state, shown, hidden) => {
    takeoutState.update((s) => ({ ...s, folder: '/t', running: true, ...state }));
    const html = render(Takeout).body;
    for (const name of ['takeout-stop', ...shown]) expect(present(html)).toContain(name);
    for (const name of ['takeout-start', ...hidden]) expect(present(html)).not.toContain(name);
  });

  it('shows the extraction message and imported / total with the current file', () => {
    takeoutState.update((s) => ({ ...s, folder: '/t', running: true, extractCurrent: 1, extractTotal: 3, extractMessage: 'Unzipping' }));
    let html = render(Takeout).body;
    expect(progressValue(html, 'takeout-extract-progress')).toBe(33);
    expect(texts(html, 'takeout-extract-message')).toEqual(['Unzipping']);
    takeoutState.update((s) => ({ ...s, total: 8, imported: 2, current: 'a.jpg', failed: ['b.json'] }));
    html = render(Takeout).body;
    expect(progressValue(html, 'takeout-progress')).toBe(25);
    expect(texts(html, 'takeout-total')).toEqual(['2 / 8 · Total: 8']);
    expect(texts(html, 'takeout-current')).toEqual(['a.jpg']);
    expect(texts(html, 'takeout-failed-name')).toEqual(['b.json']);
  });

  it("shows a failed file with its reason and a run's error with the archive's name, as text", () => {
    takeoutState.update((s) => ({
      ...s,
      folder: '/t',
      failed: ['plain.jpg', { name: '/t/takeout-1.zip/a.jpg', reason: 'imported without its metadata: <b>bad</b>' }],
      error: { title: 'takeout.failed_title', description: 'takeout.failed_description', archive: 'takeout-1.zip', error: 'zip: Not a zip archive' },
    }));
    const html = render(Takeout).body;
    expect(texts(html, 'takeout-failed-name')).toEqual(['plain.jpg', '/t/takeout-1.zip/a.jpg']);
    expect(texts(html, 'takeout-failed-reason')).toEqual(['imported without its metadata: &lt;b>bad&lt;/b>']);
    expect(texts(html, 'takeout-error-title')).toEqual(['Import failed']);
    expect(texts(html, 'takeout-error-archive')).toEqual(['Archive: takeout-1.zip']);
    expect(texts(html, 'takeout-error-text')).toEqual(['zip: Not a zip archive']);
    expect(present(html)).toContain('takeout-start');
  });

  it('offers the import once a folder is chosen, and the select button without one', () => {
    expect(present(render(Takeout).body)).toContain('takeout-select');
    takeoutState.update((s) => ({ ...s, folder: '/t' }));
    const html = render(Takeout).body;
    expect(texts(html, 'takeout-path')).toEqual(['/t']);
    expect(texts(html, 'takeout-start')).toEqual(['Import']);
  });
});

describe('debug view', () => {
  it('shows the doctor report as text in a preformatted box', () => {
    doctor.set({ running: false, report: 'ok\n<img src=x onerror=alert(1)>', error: '' });
    const html = render(Debug).body;
    expect(html).toMatch(/<pre[^>]*data-test="debug-doctor-report"[^>]*>ok\n&lt;img src=x onerror=alert\(1\)>/);
    expect(html).not.toContain('<img src=x');
  });
});
