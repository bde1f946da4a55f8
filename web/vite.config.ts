import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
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

const devServer = process.env.FL_DEV_SERVER ?? 'http://127.0.0.1:20000';

export default defineConfig({
  plugins: [preact(), icons()],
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
