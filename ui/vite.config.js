// Builds the page into ../web/dist, the tree the program compiles in:
// index.html, design-system.html, favicon.ico, assets/ and fonts/.
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';
import { favicon } from './build/favicon.js';

const here = dirname(fileURLToPath(import.meta.url));
const fontsource = (pkg, file) => resolve(here, 'node_modules/@fontsource', pkg, file);

// The two faces, regular weight only, Latin and Cyrillic subsets, each with
// its licence beside it.
const fonts = [
  ['geist-mono', 'geist-mono'],
  ['pt-mono', 'pt-mono'],
];

function servedFiles() {
  const files = [];
  for (const [pkg, stem] of fonts) {
    for (const subset of ['latin', 'cyrillic']) {
      const name = `${stem}-${subset}-400-normal.woff2`;
      files.push([`fonts/${name}`, () => readFileSync(fontsource(pkg, `files/${name}`))]);
    }
    files.push([`fonts/${stem}-OFL.txt`, () => readFileSync(fontsource(pkg, 'LICENSE'))]);
  }
  files.push(['favicon.ico', () => favicon()]);
  return files;
}

function staticTree() {
  const files = servedFiles();
  return {
    name: 'rechevik-static-tree',
    generateBundle() {
      for (const [fileName, read] of files) this.emitFile({ type: 'asset', fileName, source: read() });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url || '').split('?')[0].replace(/^\//, '');
        const hit = files.find(([name]) => name === path);
        if (!hit) return next();
        res.setHeader('Content-Type', path.endsWith('.woff2') ? 'font/woff2' : path.endsWith('.ico') ? 'image/x-icon' : 'text/plain; charset=utf-8');
        res.end(read(hit));
      });
      function read(hit) { return hit[1](); }
    },
  };
}

// `npm run dev` serves the page with hot reload and hands the API to a
// running program (RECH_API, default the program's usual address).
const api = process.env.RECH_API || 'http://127.0.0.1:8788';

export default defineConfig({
  root: here,
  base: '/',
  plugins: [preact(), staticTree()],
  build: {
    outDir: resolve(here, '../web/dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        ds: resolve(here, 'design-system.html'),
      },
    },
  },
  server: {
    proxy: {
      '/api': {
        target: api,
        // The program answers only requests addressed to itself and, for
        // changes, coming from its own origin: the page here is its stand-in.
        changeOrigin: true,
        configure(proxy) {
          proxy.on('proxyReq', (req) => {
            if (req.getHeader('origin')) req.setHeader('origin', new URL(api).origin);
          });
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
});
