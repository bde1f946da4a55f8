// Renders the project's logo (icons/logo.svg) into the PNG icons the server
// serves under /assets/. Used by the Vite build (plugin in vite.config.ts) and
// runnable on its own to look at the result: node scripts/icons.mjs OUTDIR
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Resvg } from '@resvg/resvg-js';

const here = dirname(fileURLToPath(import.meta.url));
export const logoSvg = readFileSync(join(here, '..', 'icons', 'logo.svg'), 'utf8');

// Square sizes published under /assets/ as logo-<size>.png.
export const iconSizes = [16, 32, 48, 64, 128, 180, 256, 512];

function render(size) {
  return new Resvg(logoSvg, { fitTo: { mode: 'width', value: size } }).render().asPng();
}

// Every icon file, keyed by its path below the build's output folder.
export function renderIcons() {
  const files = new Map();
  for (const size of iconSizes) files.set(`assets/logo-${size}.png`, render(size));
  files.set('assets/favicon.png', render(32));
  files.set('assets/logo.png', render(512));
  return files;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node scripts/icons.mjs OUTDIR');
    process.exit(2);
  }
  for (const [name, data] of renderIcons()) {
    mkdirSync(dirname(join(out, name)), { recursive: true });
    writeFileSync(join(out, name), data);
  }
  console.log(`icons written to ${out}`);
}
