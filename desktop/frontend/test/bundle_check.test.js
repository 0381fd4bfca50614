import { describe, expect, it } from 'vitest';
import { checkBundle } from '../tools/bundle_check.js';

const page = (head, body = '') =>
  `<!doctype html><html><head><title>orvanta</title>${head}</head><body><div id="app"></div>${body}</body></html>`;
const cleanHead =
  '<script type="module" crossorigin src="/assets/index.js"></script><link rel="stylesheet" href="/assets/style.css">';

function bundle(overrides = {}) {
  return new Map(
    Object.entries({
      'index.html': page(cleanHead),
      'assets/index.js': 'const t=$.from_html(`<div class="a"></div>`);e.style.cssText=s;x.revalidate_branch(n);',
      'assets/style.css': '@font-face{src:url(/assets/f.woff2) format("woff2")}',
      'assets/f.woff2': null,
      ...overrides,
    }),
  );
}

describe('checkBundle', () => {
  it('passes a bundle made only of its own files', () => {
    expect(checkBundle(bundle())).toEqual([]);
  });

  it.each([
    ['inline script', { 'index.html': page(cleanHead, '<script>boot()</script>') }, 'index.html:1: inline script'],
    ['style element', { 'index.html': page(`${cleanHead}<style>body{}</style>`) }, 'index.html:1: style element'],
    ['style attribute', { 'index.html': page(cleanHead, '<p style="color:red"></p>') }, 'index.html:1: style attribute'],
    ['handler attribute', { 'index.html': page(cleanHead, '<p onclick="go()"></p>') }, 'index.html:1: event-handler attribute'],
    ['missing file', { 'index.html': page(cleanHead.replace('index.js', 'main.js')) }, 'index.html: refers to a missing file: /assets/main.js'],
    ['foreign script', { 'index.html': page(`${cleanHead}<script src="https://cdn.example/x.js"></script>`) }, 'index.html: refers outside the bundle: https://cdn.example/x.js'],
    ['eval', { 'assets/index.js': 'a=1;\nwindow.eval (code)' }, 'assets/index.js:2: eval'],
    ['new Function', { 'assets/index.js': 'new Function("return 1")' }, 'assets/index.js:1: new Function'],
    ['string timer', { 'assets/index.js': "setTimeout('go()', 1)" }, 'assets/index.js:1: timer with a string body'],
    ['static style in a template', { 'assets/index.js': 'h(`<div class="a" style="color: red"></div>`)' }, 'assets/index.js:1: style attribute in a template'],
    ['inlined font', { 'assets/style.css': '@font-face{src:url(data:font/woff2;base64,AAAA)}' }, 'assets/style.css: inlined asset (data: address)'],
    ['css import', { 'assets/style.css': '@import url(https://fonts.example/x.css);' }, 'assets/style.css: @import of https://fonts.example/x.css'],
  ])('reports %s', (what, overrides, problem) => {
    expect(checkBundle(bundle(overrides))).toContain(problem);
  });

  it('wants index.html', () => {
    const files = bundle();
    files.delete('index.html');
    expect(checkBundle(files)).toEqual(['index.html is missing']);
  });
});
