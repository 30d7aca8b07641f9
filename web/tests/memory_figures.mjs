// SPDX-License-Identifier: MIT
// The browser's memory with one large CUT file, by hand (not a test: it
// writes a 136 MB file and takes a while). A 11584 x 11584 image of noise,
// every row in literals; its palette file beside it.
//
//   node tests/memory_figures.mjs            (from web/, after node build.mjs)
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, openSync, writeSync, closeSync, copyFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from '../serve.mjs';
import { browserMemory } from './memory.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const dir = path.join(root, 'build/web-test/large');
const side = 11584;

function writeLarge(file) {
  const fd = openSync(file, 'w');
  const header = Buffer.alloc(6);
  header.writeUInt16LE(side, 0);
  header.writeUInt16LE(side, 2);
  writeSync(fd, header);
  for (let y = 0; y < side; y += 1) {
    const parts = [];
    for (let left = side; left > 0; left -= 127) {
      const n = Math.min(127, left);
      parts.push(Buffer.from([n]), randomBytes(n));
    }
    parts.push(Buffer.from([0]));
    const row = Buffer.concat(parts);
    const length = Buffer.alloc(2);
    length.writeUInt16LE(row.length, 0);
    writeSync(fd, Buffer.concat([length, row]));
  }
  closeSync(fd);
}

mkdirSync(dir, { recursive: true });
writeLarge(path.join(dir, 'LARGE.CUT'));
copyFileSync(path.join(root, 'build/web-test/fixtures/sample/SAMPLE.PAL'), path.join(dir, 'LARGE.PAL'));
const server = await startServer(path.join(here, '../dist'));
const browser = await chromium.launch({
  executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
  chromiumSandbox: process.getuid?.() !== 0,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-dev-shm-usage'],
});
const page = await (await browser.newContext({ serviceWorkers: 'block' })).newPage();
await page.goto(server.url);
await page.waitForSelector('body[data-ready="1"]');
const mb = (n) => `${Math.round(n / 2 ** 20)} MB`;
const before = browserMemory();
let peak = before;
const sampler = setInterval(() => {
  peak = Math.max(peak, browserMemory());
}, 50);
await page.setInputFiles('#pick-files', [path.join(dir, 'LARGE.CUT'), path.join(dir, 'LARGE.PAL')]);
await page.waitForSelector('#viewer[data-path="LARGE.CUT"][data-state="ready"]', { timeout: 300000 });
await page.waitForFunction(() => document.body.dataset.busy === '0');
const shown = browserMemory();
clearInterval(sampler);
const said = await page.$$eval('#view-info dd.too-large', (d) => d.map((e) => e.textContent));
await page.click('#clear');
await new Promise((done) => setTimeout(done, 2000));
const cleared = browserMemory();
console.log(
  `11584 x 11584 (136 MB): ${mb(before)} open, at most ${mb(peak)} while read, ` +
    `${mb(shown)} once listed and refused for view (${said.join('; ')}), ${mb(cleared)} after Clear`,
);
await browser.close();
await server.close();
