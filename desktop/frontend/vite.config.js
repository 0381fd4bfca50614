import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from 'tailwindcss';

const here = fileURLToPath(new URL('.', import.meta.url));

// The bundle is embedded in the executable and served under a Content-Security-Policy that admits
// only the bundle's own files: no inlined assets (fonts and images stay files), fixed names
// (the executable embeds a known list), no module-preload polyfill.
export default defineConfig({
  root: here,
  base: '/',
  plugins: [svelte()],
  css: {
    postcss: { plugins: [tailwindcss({ config: `${here}tailwind.config.js` })] },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'safari15',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['test/**/*.test.js'],
    environment: 'node',
    // One test of the project's suite among many run in parallel. Each test file gets a worker
    // thread of its own, which starts in a fraction of what a node process of its own takes.
    pool: 'threads',
    maxWorkers: 2,
    minWorkers: 1,
  },
});
