// Checks a built bundle against the window's Content-Security-Policy, which admits only the
// bundle's own scripts, styles and fonts: no inline script or style, no event-handler or style
// attributes, no eval, and every file that the page or the stylesheet names present in the bundle.

const scriptSrc = /<script\b[^>]*\bsrc\s*=/i;
const scriptTag = /<script\b[^>]*>/gi;
const referenceAttr = /\s(?:src|href)\s*=\s*"([^"]*)"/gi;
const cssUrl = /url\(\s*(['"]?)([^'")]*)\1\s*\)/gi;
const cssImport = /@import\s+(?:url\()?\s*['"]?([^'")\s;]+)/gi;

function lineOf(text, index) {
  return text.slice(0, index).split('\n').length;
}

// A reference as a bundle path ("assets/x.woff2"), or null for one that leaves the bundle.
function bundlePath(reference) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(reference) || reference.startsWith('//')) return null;
  return reference.replace(/^\//, '').replace(/[?#].*$/, '');
}

function checkReference(problems, file, reference, files) {
  const path = bundlePath(reference);
  if (path === null) problems.push(`${file}: refers outside the bundle: ${reference}`);
  else if (!files.has(path)) problems.push(`${file}: refers to a missing file: ${reference}`);
}

function checkHtml(problems, file, text, files) {
  for (const match of text.matchAll(scriptTag)) {
    if (!scriptSrc.test(match[0])) problems.push(`${file}:${lineOf(text, match.index)}: inline script`);
  }
  for (const [pattern, what] of [
    [/<style\b/gi, 'style element'],
    [/\sstyle\s*=/gi, 'style attribute'],
    [/\son[a-z]+\s*=/gi, 'event-handler attribute'],
    [/javascript:/gi, 'javascript: address'],
  ]) {
    for (const match of text.matchAll(pattern)) problems.push(`${file}:${lineOf(text, match.index)}: ${what}`);
  }
  for (const match of text.matchAll(referenceAttr)) checkReference(problems, file, match[1], files);
}

function checkScript(problems, file, text) {
  for (const [pattern, what] of [
    [/(?<![\w$])eval\s*\(/g, 'eval'],
    [/\bnew\s+Function\s*\(/g, 'new Function'],
    [/(?<![\w$])Function\s*\(\s*["'`]/g, 'Function from a string'],
    [/\bset(?:Timeout|Interval)\s*\(\s*["'`]/g, 'timer with a string body'],
    [/setAttribute\(\s*["']style["']/g, 'style attribute set'],
    // A component template with a static style attribute, which the page would parse as HTML.
    [/<[a-z][\w-]*\s[^<>]*?\bstyle=\\?["']/g, 'style attribute in a template'],
  ]) {
    for (const match of text.matchAll(pattern)) problems.push(`${file}:${lineOf(text, match.index)}: ${what}`);
  }
}

function checkCss(problems, file, text, files) {
  for (const match of text.matchAll(cssUrl)) {
    const reference = match[2];
    if (reference.startsWith('data:')) problems.push(`${file}: inlined asset (data: address)`);
    else checkReference(problems, file, reference, files);
  }
  for (const match of text.matchAll(cssImport)) problems.push(`${file}: @import of ${match[1]}`);
}

// files: bundle path -> text (binary files may map to anything). Answers the problems found, in
// file order; none for a bundle that runs under the policy. index.html must be present.
export function checkBundle(files) {
  const problems = [];
  if (!files.has('index.html')) problems.push('index.html is missing');
  for (const [file, text] of files) {
    if (file.endsWith('.html')) checkHtml(problems, file, text, files);
    else if (file.endsWith('.js')) checkScript(problems, file, text);
    else if (file.endsWith('.css')) checkCss(problems, file, text, files);
  }
  return problems;
}
