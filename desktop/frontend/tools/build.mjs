// node tools/build.mjs OUT_DIR LIST_FILE: builds the bundle with Vite into OUT_DIR, checks it
// against the window's Content-Security-Policy (tools/bundle_check.js) and writes LIST_FILE, the
// bundle's files one a line ("index.html", "assets/index.js", ...), sorted, for embedding.
// Fails (status 1, LIST_FILE removed) on a build error or a problem found.
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkBundle } from './bundle_check.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const textFiles = /\.(html|js|css|svg|json)$/;

async function listFiles(dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) out.push(relative(dir, join(entry.parentPath ?? entry.path, entry.name)).split(sep).join('/'));
  }
  return out.sort();
}

async function main([outArg, listArg]) {
  if (!outArg || !listArg) throw new Error('usage: node tools/build.mjs OUT_DIR LIST_FILE');
  const outDir = resolve(outArg);
  const listFile = resolve(listArg);
  await rm(listFile, { force: true });
  if (!existsSync(join(root, 'node_modules', 'vite'))) {
    throw new Error(`${join(root, 'node_modules')} lacks the front end's packages: run scripts/setup.sh`);
  }
  const { build } = await import('vite');
  await build({ root, configFile: join(root, 'vite.config.js'), logLevel: 'warn', build: { outDir, emptyOutDir: true } });

  const names = await listFiles(outDir);
  const files = new Map();
  for (const name of names) files.set(name, textFiles.test(name) ? await readFile(join(outDir, name), 'utf8') : null);
  const problems = checkBundle(files);
  if (problems.length > 0) {
    throw new Error(`the bundle would not run under the window's Content-Security-Policy:\n  ${problems.join('\n  ')}`);
  }
  await mkdir(dirname(listFile), { recursive: true });
  await writeFile(listFile, `${names.join('\n')}\n`);
}

main(process.argv.slice(2)).catch((err) => {
  console.error(`frontend: ${err.message}`);
  process.exit(1);
});
