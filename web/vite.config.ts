import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants as zlib, gzipSync } from 'node:zlib';
import { renderIcons } from './scripts/icons.mjs';

// The icons are rendered from icons/logo.svg at build time and written with
// fixed names under assets/, where the server's asset route serves them.
function icons(): Plugin {
  let files: Map<string, Uint8Array> | undefined;
  const all = () => (files ??= renderIcons());
  return {
    name: 'fernlathe-icons',
    generateBundle() {
      for (const [fileName, source] of all()) this.emitFile({ type: 'asset', fileName, source });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const data = all().get((req.url ?? '').replace(/^\//, '').split('?')[0]);
        if (!data) return next();
        res.setHeader('Content-Type', 'image/png');
        res.end(data);
      });
    },
  };
}

// What the server needs to deliver the client cheaply: a gzip and a brotli
// copy beside every text file worth compressing (the server picks one by the
// request's Accept-Encoding), and immutable.txt, the list of the files whose
// names carry a content hash (every script and style chunk and the manifest,
// not the start page, the service worker or the fixed-name icons), which the
// server lets browsers cache for good.
function delivery(): Plugin {
  let outDir = 'dist';
  const hashed: string[] = [];
  return {
    name: 'fernlathe-delivery',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    writeBundle(_options, bundle) {
      for (const [fileName, out] of Object.entries(bundle)) {
        if (fileName === 'index.html' || fileName.startsWith('assets/')) continue;
        if (out.type === 'chunk' || out.type === 'asset') hashed.push(fileName);
      }
    },
    closeBundle() {
      writeFileSync(join(outDir, 'immutable.txt'), hashed.sort().map((n) => `${n}\n`).join(''));
      const compressible = /\.(js|mjs|css|html|json|webmanifest|svg|txt)$/;
      const walk = (dir: string): string[] =>
        readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? walk(join(dir, n)) : [join(dir, n)]));
      for (const path of walk(outDir)) {
        const name = relative(outDir, path);
        if (!compressible.test(name) || name === 'immutable.txt') continue;
        const data = readFileSync(path);
        // Small files gain nothing worth a second request path.
        if (data.length < 1024) continue;
        const gz = gzipSync(data, { level: 9 });
        const br = brotliCompressSync(data, {
          params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: data.length },
        });
        if (gz.length < data.length * 0.9) writeFileSync(`${path}.gz`, gz);
        if (br.length < data.length * 0.9) writeFileSync(`${path}.br`, br);
      }
    },
  };
}

const devServer = process.env.FL_DEV_SERVER ?? 'http://127.0.0.1:20000';

export default defineConfig({
  plugins: [preact(), icons(), delivery()],
  build: {
    outDir: 'dist',
    // Scripts, the style sheet and the manifest live at the root of the tree;
    // "assets/" holds only the icons.
    assetsDir: '',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
  },
  // `npm run dev` serves the client with hot reload and sends the API to a
  // running server (FL_DEV_SERVER, by default the standard port).
  server: {
    proxy: {
      '/api': devServer,
      '/login': { target: devServer, bypass: (req) => (req.method === 'GET' ? '/index.html' : undefined) },
    },
  },
});
