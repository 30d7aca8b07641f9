// SPDX-License-Identifier: MIT
// Builds the page into a plain folder (default web/dist): index.html,
// style.css and app.js, in which esbuild bundles the page's code, the npm
// packages it uses, the worker's code and the WebAssembly module (once: the
// page sends the compiled module to its workers); and for offline use the
// web app manifest, its icon and the service worker sw.js.
//
//   node build.mjs [--wasm build/wasm/cut_wasm.wasm] [--out web/dist]
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && process.argv[at + 1] ? path.resolve(process.argv[at + 1]) : fallback;
}

const wasm = option('--wasm', path.join(root, 'build/wasm/cut_wasm.wasm'));
const out = option('--out', path.join(here, 'dist'));

// The module the WebAssembly build made, in place of the path in codec.js.
const wasmPlugin = {
  name: 'cut-wasm',
  setup(build) {
    build.onResolve({ filter: /cut_wasm\.wasm$/ }, () => ({ path: wasm }));
  },
};

const common = {
  bundle: true,
  minify: true,
  target: ['chrome100', 'firefox100', 'safari15'],
  loader: { '.wasm': 'binary' },
  legalComments: 'eof',
  logLevel: 'warning',
};

async function main() {
  await readFile(wasm).catch(() => {
    throw new Error(`no WebAssembly module at ${wasm}; build it first (cmake --preset wasm && cmake --build build/wasm)`);
  });
  const worker = await esbuild.build({
    ...common,
    entryPoints: [path.join(here, 'src/worker.js')],
    format: 'iife',
    write: false,
    plugins: [wasmPlugin],
  });
  const workerSource = worker.outputFiles[0].text;
  const workerPlugin = {
    name: 'worker-source',
    setup(build) {
      build.onResolve({ filter: /^worker-source$/ }, () => ({ path: 'worker', namespace: 'worker-source' }));
      build.onLoad({ filter: /.*/, namespace: 'worker-source' }, () => ({
        contents: workerSource,
        loader: 'text',
      }));
    },
  };
  await rm(out, { recursive: true, force: true });
  await mkdir(out, { recursive: true });
  await esbuild.build({
    ...common,
    entryPoints: [path.join(here, 'src/main.js')],
    format: 'iife',
    outfile: path.join(out, 'app.js'),
    plugins: [wasmPlugin, workerPlugin],
  });
  const kept = ['index.html', 'style.css', 'manifest.webmanifest', 'icon.svg'];
  for (const file of kept) {
    await copyFile(path.join(here, 'src', file), path.join(out, file));
  }
  // The service worker's cache is named by the files it keeps.
  const digest = createHash('sha256');
  for (const file of [...kept, 'app.js']) {
    digest.update(await readFile(path.join(out, file)));
  }
  const sw = await readFile(path.join(here, 'src/sw.js'), 'utf8');
  await writeFile(path.join(out, 'sw.js'), sw.replace('__VERSION__', digest.digest('hex').slice(0, 16)));
  console.log(`built the page in ${path.relative(process.cwd(), out) || '.'}`);
}

main().catch((error) => {
  console.error(`web/build.mjs: ${error.message}`);
  process.exit(1);
});
