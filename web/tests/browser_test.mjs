// SPDX-License-Identifier: MIT
// The page in a real browser (Debian's chromium, driven by playwright-core)
// against the native converter: the same pixels, palettes, messages and
// files. Serves web/dist from 127.0.0.1 for the run.
//
//   node tests/browser_test.mjs            (from web/, after node build.mjs)
//
// Environment: CUTCONV (default build/native/cutconv), CHROMIUM (default the
// chromium on PATH), CUT_WEB_SCREENSHOT=FILE to keep the README's screenshot.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, copyFileSync, readdirSync, rmSync, unlinkSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { decode, encode as encodePng } from 'fast-png';
import { unzipSync } from 'fflate';
import { chromium } from 'playwright-core';
import { startServer } from '../serve.mjs';
import { browserMemory } from './memory.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..');
const root = path.resolve(web, '..');
const work = path.join(root, 'build/web-test');
const fixtures = path.join(work, 'fixtures');
const outputs = path.join(work, 'out');
const cutconvPath = path.resolve(root, process.env.CUTCONV ?? 'build/native/cutconv');
const python = '/usr/bin/python3';
const pngtool = path.join(root, 'tests/cutconv/pngtool.py');

// The fixtures first: the tests are made from their list.
mkdirSync(outputs, { recursive: true });
execFileSync(python, [path.join(here, 'fixtures.py'), fixtures, cutconvPath], { stdio: 'inherit' });
const manifest = JSON.parse(readFileSync(path.join(fixtures, 'manifest.json'), 'utf8'));

let server;
let browser;

function chromiumPath() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

before(async () => {
  server = await startServer(path.join(web, 'dist'));
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    // The sandbox cannot run as root; playwright then passes --no-sandbox.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-dev-shm-usage'],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// --- the native side ----------------------------------------------------------

// cutconv run in the fixtures folder, so that its messages name files by the
// same relative paths as the page.
function cutconv(...args) {
  const run = spawnSync(cutconvPath, args, { cwd: fixtures, encoding: 'utf8' });
  return { status: run.status, stdout: run.stdout, stderr: run.stderr };
}

// The messages cutconv printed about file, without their "cutconv: FILE: ".
function messages(stderr, file) {
  const prefix = `cutconv: ${file}: `;
  return stderr
    .split('\n')
    .filter((l) => l.startsWith(prefix))
    .map((l) => l.slice(prefix.length));
}

function message(stderr, file) {
  return messages(stderr, file)[0] ?? null;
}

// A converter's error without the advice cutconv adds about what to run
// next (its --salvage, another tool's options), which the page, having no
// such commands, does not give.
function withoutAdvice(text) {
  return text
    ?.replace(/ \(--salvage keeps the \d+ rows before it\)$/, '')
    .replace(/; (reduce it to 256 colours|flatten it onto a background) first \(.*\)$/, '');
}

// The page's words with cutconv's options named as cutconv names them.
function withoutCutconv(text) {
  return text.replaceAll('cutconv --', '--');
}

function readPng(file) {
  const png = decode(readFileSync(file));
  assert.equal(png.channels, 1);
  assert.equal(png.depth, 8);
  const colors = new Uint8Array(768);
  png.palette.forEach((c, i) => colors.set(c.slice(0, 3), 3 * i));
  return { width: png.width, height: png.height, indices: png.data, colors };
}

// The native converter's PNG of a CUT file (relative to the fixtures).
function nativeDecode(cut, name) {
  const out = path.join(outputs, `${name}.png`);
  const run = cutconv('decode', cut, '-o', out, '--force');
  return { ...run, out, png: run.status === 0 ? readPng(out) : null };
}

function rgbaOf({ indices, colors, width }, rows = indices.length / width) {
  const rgba = new Uint8Array(indices.length * 4);
  for (let i = 0; i < width * rows; i += 1) {
    rgba.set(colors.subarray(3 * indices[i], 3 * indices[i] + 3), 4 * i);
    rgba[4 * i + 3] = 255;
  }
  return rgba;
}

function sameIndexed(a, b) {
  const run = spawnSync(python, [pngtool, 'compare-indexed', a, b], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
}

// The row records of a CUT file.
function records(bytes) {
  const out = [];
  for (let at = 6; at + 2 <= bytes.length; ) {
    const length = bytes[at] | (bytes[at + 1] << 8);
    out.push(bytes.subarray(at + 2, at + 2 + length));
    at += 2 + length;
  }
  return out;
}

// True when a packed row ends with an empty literal before its closing zero.
function endsWithEmptyLiteral(row) {
  let k = 0;
  let last = -1;
  while (k < row.length - 1) {
    last = row[k];
    k += row[k] & 0x80 ? 2 : 1 + row[k];
  }
  return last === 0 && row[row.length - 1] === 0;
}

// --- the page -------------------------------------------------------------------

async function openPage({ viewport = { width: 1280, height: 900 }, url = server.url } = {}) {
  // Without the service worker, which has a test of its own (under
  // playwright, a page it controls gets no file chooser events).
  const context = await browser.newContext({ viewport, acceptDownloads: true, serviceWorkers: 'block' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]');
  page.errors = errors;
  return page;
}

async function idle(page) {
  await page.waitForFunction(
    () => document.body.dataset.busy === '0' && !document.querySelector('#list li.pending, #conversions li:not(.good):not(.bad)'),
    null,
    { timeout: 120000 },
  );
}

async function openFolder(page, folder) {
  await page.setInputFiles('#pick-folder', path.resolve(fixtures, folder));
  await idle(page);
}

async function view(page, cutPath) {
  await page.click(`#list li[data-path="${cutPath}"]`);
  await page.waitForSelector(`#viewer[data-path="${cutPath}"][data-state="ready"]`, { timeout: 120000 });
}

// The texts of the viewer's lines of one kind (image, palette, load,
// warning, verdict, faults).
async function lines(page, kind) {
  return page.$$eval(`#view-info dd.${kind}`, (items) => items.map((dd) => dd.textContent));
}

// The canvas's pixels; none when it is hidden (nothing is drawn then).
async function canvasPixels(page) {
  const base64 = await page.evaluate(() => {
    const canvas = document.getElementById('image');
    if (getComputedStyle(canvas).display === 'none' || canvas.width === 0 || canvas.height === 0) {
      return '';
    }
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < pixels.length; i += 0x8000) {
      text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
    }
    return btoa(text);
  });
  return new Uint8Array(Buffer.from(base64, 'base64'));
}

async function canvasDigest(page) {
  return page.evaluate(async () => {
    const canvas = document.getElementById('image');
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const digest = await crypto.subtle.digest('SHA-256', pixels);
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  });
}

// The file a click on selector downloads. Chromium's limit on downloads
// that follow one another can swallow one that comes right after another
// (seen on a loaded machine); a second click, as a user would make, gets it.
async function download(page, selector, name) {
  let file;
  for (const timeout of [20000, 60000]) {
    try {
      [file] = await Promise.all([page.waitForEvent('download', { timeout }), page.click(selector)]);
      break;
    } catch (error) {
      if (timeout === 60000 || error.name !== 'TimeoutError') {
        throw error;
      }
      console.log(`# no download after a click on ${selector}; clicking again`);
    }
  }
  const target = path.join(outputs, name ?? file.suggestedFilename());
  await file.saveAs(target);
  return { path: target, suggested: file.suggestedFilename() };
}

// --- the tests --------------------------------------------------------------------

describe('a folder of CUT files and their palettes', () => {
  let page;
  before(async () => {
    page = await openPage();
    await openFolder(page, 'pairs');
  });
  after(() => page.context().close());

  test('lists every CUT file, in byte order', async () => {
    const listed = await page.$$eval('#list li', (items) => items.map((li) => li.dataset.path));
    const expected = Object.keys(manifest.pairs).map((p) => `pairs/${p}`);
    assert.deepEqual(listed, [...expected].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
  });

  for (const [name, expect] of Object.entries(manifest.pairs)) {
    test(`${name}: as the native converter shows it`, async () => {
      const cut = `pairs/${name}`;
      await view(page, cut);
      // The palette line and the file it found, as cutconv info says them.
      const info = cutconv('info', cut);
      const paletteLine = info.stdout.split('\n').find((l) => l.startsWith('  palette:'));
      const [palette] = await lines(page, 'palette');
      assert.equal(withoutCutconv(palette), paletteLine.replace(/^ {2}palette: {2}/, ''));
      if (expect.foundAs) {
        assert.ok(palette.includes(`found as pairs/${expect.foundAs}`), palette);
      }
      assert.equal(await page.getAttribute(`#list li[data-path="${cut}"]`, 'data-palette'), expect.palette);

      // The checker's verdict, as cutconv check prints it, and its list of
      // bad rows.
      const check = cutconv('check', '-v', cut);
      const checked = check.stdout.trim().split('\n').map((l) => l.slice(`${cut}: `.length));
      assert.deepEqual(await lines(page, 'verdict'), checked.slice(-1));
      if (expect.verdict) {
        assert.equal(checked.at(-1), expect.verdict);
      }
      const faults = await lines(page, 'faults');
      assert.deepEqual(faults.length ? faults[0].split('\n') : [], checked.length > 2 ? checked.slice(0, -1) : []);

      assert.equal((await lines(page, 'too-large')).length, expect.tooLarge ? 1 : 0);

      const native = nativeDecode(cut, name.replaceAll('/', '_'));
      const pixels = await canvasPixels(page);
      if (native.status === 0) {
        // The same colour at every pixel, and the converter's warning.
        assert.deepEqual(pixels, rgbaOf(native.png));
        const warnings = (await lines(page, 'warning')).map(withoutCutconv);
        assert.deepEqual(warnings, messages(native.stderr, cut));
        if (expect.indices) {
          assert.deepEqual(Array.from(native.png.indices), expect.indices);
        }
        // The PNG the page saves: the converter's indices and palette.
        const saved = await download(page, '#save-png', `${name.replaceAll('/', '_')}.page.png`);
        assert.equal(saved.suggested, path.basename(cut).replace(/\.[^.]*$/, '') + '.png');
        // The button told its size before the download.
        const size = readFileSync(saved.path).length;
        assert.equal(await page.getAttribute('#save-png', 'data-size'), String(size));
        assert.match(await page.textContent('#save-png'), /^Save PNG \(\d+(\.\d)? (bytes|KB|MB)\)$/);
        sameIndexed(native.out, saved.path);
      } else {
        // The converter's error, no PNG, and the rows the load delivered.
        assert.deepEqual(await lines(page, 'load'), [withoutAdvice(message(native.stderr, cut))]);
        assert.equal(await page.isDisabled('#save-png'), true);
        if (expect.rows > 0) {
          const original = nativeDecode(path.relative(fixtures, expect.original), `${name.replaceAll('/', '_')}.original`);
          const width = original.png.width;
          const delivered = pixels.subarray(0, width * expect.rows * 4);
          assert.deepEqual(delivered, rgbaOf(original.png, expect.rows).subarray(0, width * expect.rows * 4));
          assert.ok(pixels.subarray(width * expect.rows * 4).every((v) => v === 0), 'rows not delivered stay clear');
        }
      }
    });
  }

  test('pixels stay sharp when zoomed', async () => {
    await view(page, 'pairs/rows/carry.cut');
    for (let i = 0; i < 4; i += 1) {
      await page.click('#zoom-in');
    }
    const zoom = await page.evaluate(() => {
      const canvas = document.getElementById('image');
      return canvas.getBoundingClientRect().width / canvas.width;
    });
    assert.ok(zoom >= 8, `zoom ${zoom}`);
    assert.equal(await page.$eval('#image', (c) => getComputedStyle(c).imageRendering), 'pixelated');
    const shot = decode(await page.locator('#image').screenshot());
    const native = nativeDecode('pairs/rows/carry.cut', 'carry.zoom').png;
    // Every screen pixel away from a block's edge has its image pixel's colour.
    for (let y = 0; y < shot.height; y += 1) {
      for (let x = 0; x < shot.width; x += 1) {
        const [ix, iy] = [Math.floor(x / zoom), Math.floor(y / zoom)];
        const fx = x / zoom - ix;
        const fy = y / zoom - iy;
        if (fx < 0.1 || fx > 0.9 || fy < 0.1 || fy > 0.9) {
          continue;
        }
        const at = (y * shot.width + x) * shot.channels;
        const index = native.indices[iy * native.width + ix];
        const want = native.colors.subarray(3 * index, 3 * index + 3);
        assert.deepEqual([...shot.data.subarray(at, at + 3)], [...want], `screen pixel (${x}, ${y})`);
      }
    }
  });

  test('saves every image that loads as one ZIP of PNG files', async () => {
    const zip = await download(page, '#save-all');
    assert.equal(zip.suggested, 'pairs-png.zip');
    const entries = unzipSync(readFileSync(zip.path));
    const loadable = Object.keys(manifest.pairs).filter((name) => cutconv('info', `pairs/${name}`).status === 0 &&
      nativeDecode(`pairs/${name}`, `zip_${name.replaceAll('/', '_')}`).status === 0);
    assert.deepEqual(
      Object.keys(entries).sort(),
      loadable.map((name) => `pairs/${name}`.replace(/\.[^./]*$/, '.png')).sort(),
    );
    for (const name of loadable) {
      const entry = `pairs/${name}`.replace(/\.[^./]*$/, '.png');
      const file = path.join(outputs, `zip_${name.replaceAll('/', '_')}.entry.png`);
      writeFileSync(file, entries[entry]);
      sameIndexed(path.join(outputs, `zip_${name.replaceAll('/', '_')}.png`), file);
    }
    const report = await page.$$eval('#save-all-report li', (items) => items.map((li) => li.textContent));
    const total = Object.keys(manifest.pairs).length;
    assert.equal(report[0], `saved ${loadable.length} of ${total} images as PNG`);
    for (const name of Object.keys(manifest.pairs).filter((n) => !loadable.includes(n))) {
      const native = nativeDecode(`pairs/${name}`, `zipfail_${name.replaceAll('/', '_')}`);
      assert.ok(report.includes(`pairs/${name}: ${withoutAdvice(message(native.stderr, `pairs/${name}`))}`), `${name} in the report`);
    }
  });

  test('raises no error in the page', () => {
    assert.deepEqual(page.errors, []);
  });
});

describe('PNG files to CUT + PAL', () => {
  let page;
  before(async () => {
    page = await openPage();
    const files = readdirSync(path.join(fixtures, 'png')).sort().map((f) => path.join(fixtures, 'png', f));
    await page.setInputFiles('#pick-files', files);
    await idle(page);
  });
  after(() => page.context().close());

  test('every PNG the native converter takes, read back by the native filter', async () => {
    const names = readdirSync(path.join(fixtures, 'png')).sort();
    const converted = await page.$$eval('#conversions li', (items) =>
      Object.fromEntries(items.map((li) => [li.dataset.path, li.textContent])),
    );
    assert.deepEqual(Object.keys(converted).sort(), [...names].sort());
    for (const name of names) {
      const png = `png/${name}`;
      const base = name.replace(/\.png$/, '');
      const nativeCut = path.join(outputs, 'native', `${base}.CUT`);
      mkdirSync(path.dirname(nativeCut), { recursive: true });
      const native = cutconv('encode', png, '-o', nativeCut, '--force');
      if (native.status !== 0) {
        assert.ok(manifest.refused[name], `${name} is refused by cutconv: ${native.stderr}`);
        assert.equal(converted[name], `${name}: ${withoutAdvice(message(native.stderr, png))}`);
        continue;
      }
      assert.ok(!manifest.refused[name], `${name} is taken by cutconv`);
      await view(page, `${base}.CUT`);
      const pageCut = await download(page, '#save-cut', `${base}.page.CUT`);
      const pagePal = await download(page, '#save-pal', `${base}.page.PAL`);
      assert.equal(pageCut.suggested, `${base}.CUT`);
      assert.equal(pagePal.suggested, `${base}.PAL`);
      // Both files byte for byte as the native converter writes them, no
      // row ending 00 00.
      assert.deepEqual(readFileSync(pagePal.path), readFileSync(nativeCut.replace(/CUT$/, 'PAL')));
      const mine = readFileSync(pageCut.path);
      assert.deepEqual(mine, readFileSync(nativeCut));
      records(mine).forEach((row, i) => assert.ok(!endsWithEmptyLiteral(row), `${name} row ${i} ends 00 00`));
      // Read back by the native filter: the native converter's image.
      const back = spawnSync(cutconvPath, ['decode', pageCut.path, '-o', path.join(outputs, `${base}.back.png`), '--force'], { encoding: 'utf8' });
      assert.equal(back.status, 0, back.stderr);
      const nativeBack = nativeDecode(path.relative(fixtures, nativeCut), `${base}.native`);
      sameIndexed(nativeBack.out, path.join(outputs, `${base}.back.png`));
    }
  });

  test('saves every pair in one ZIP file, as the native converter writes them', async () => {
    const zip = await download(page, '#save-converted');
    assert.equal(zip.suggested, 'cut-pal.zip');
    const entries = unzipSync(readFileSync(zip.path));
    const taken = readdirSync(path.join(fixtures, 'png')).sort().filter((name) => !manifest.refused[name]);
    const expected = taken.flatMap((name) => [name.replace(/\.png$/, '.CUT'), name.replace(/\.png$/, '.PAL')]);
    assert.deepEqual(Object.keys(entries).sort(), expected.sort());
    for (const name of expected) {
      // The files the test before had the native converter write.
      assert.deepEqual(Buffer.from(entries[name]), readFileSync(path.join(outputs, 'native', name)), name);
    }
  });

  test('raises no error in the page', () => {
    assert.deepEqual(page.errors, []);
  });
});

describe('a 4096 x 4096 image', () => {
  let page;
  before(async () => {
    page = await openPage();
  });
  after(() => page.context().close());

  test('shows and saves it as the native converter does', async () => {
    const started = Date.now();
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'big/BIG.CUT'), path.join(fixtures, 'big/BIG.PAL')]);
    await page.waitForSelector('#viewer[data-path="BIG.CUT"][data-state="ready"]', { timeout: 120000 });
    const shown = Date.now() - started;
    const native = nativeDecode('big/BIG.CUT', 'big');
    const want = createHash('sha256').update(rgbaOf(native.png)).digest('hex');
    assert.equal(await canvasDigest(page), want);
    const saveStarted = Date.now();
    const saved = await download(page, '#save-png', 'big.page.png');
    const savedIn = Date.now() - saveStarted;
    const mine = readPng(saved.path);
    assert.equal(Buffer.compare(mine.indices, native.png.indices), 0);
    assert.deepEqual(mine.colors, native.png.colors);
    console.log(`# 4096 x 4096: shown ${shown} ms after the pick, its PNG saved in ${savedIn} ms`);
  });

  test('converts a 4096 x 4096 PNG to CUT + PAL', async () => {
    const started = Date.now();
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'big/big.png')]);
    await idle(page);
    const convertedIn = Date.now() - started;
    await view(page, 'big.CUT');
    const cut = await download(page, '#save-cut', 'big.page.CUT');
    await download(page, '#save-pal', 'big.page.PAL');
    const back = spawnSync(cutconvPath, ['decode', cut.path, '-o', path.join(outputs, 'big.back.png'), '--force'], { encoding: 'utf8' });
    assert.equal(back.status, 0, back.stderr);
    const source = decode(readFileSync(path.join(fixtures, 'big/big.png')));
    assert.equal(Buffer.compare(readPng(path.join(outputs, 'big.back.png')).indices, source.data), 0);
    console.log(`# 4096 x 4096 PNG to CUT + PAL in ${convertedIn} ms`);
  });
});

describe('a folder of a thousand files', () => {
  test('pairs them all, off the main thread', async () => {
    const page = await openPage();
    // The longest stretch the page's own thread was busy after the pick.
    await page.evaluate(() => {
      window.longestTask = 0;
      window.pickedAt = Infinity;
      document.getElementById('pick-folder').addEventListener(
        'change',
        () => {
          window.pickedAt = performance.now();
        },
        { capture: true },
      );
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (entry.startTime + entry.duration > window.pickedAt) {
            const after = entry.startTime + entry.duration - Math.max(entry.startTime, window.pickedAt);
            window.longestTask = Math.max(window.longestTask, after);
          }
        }
      }).observe({ type: 'longtask' });
    });
    const started = Date.now();
    await openFolder(page, 'many');
    const took = Date.now() - started;
    const items = await page.$$eval('#list li', (lis) =>
      Object.fromEntries(lis.map((li) => [li.dataset.path, li.querySelector('.details').textContent])),
    );
    assert.equal(Object.keys(items).length, Object.keys(manifest.many).length);
    for (const [cut, palette] of Object.entries(manifest.many)) {
      assert.ok(items[cut].includes(palette === 'found' ? 'palette found' : 'no palette'), `${cut}: ${items[cut]}`);
    }
    const longest = await page.evaluate(() => window.longestTask);
    const summary = await page.textContent('#list-summary');
    assert.equal(summary, '600 CUT images: 0 damaged, 200 without their palette');
    console.log(`# 1000 files (600 CUT): listed and checked in ${took} ms; longest main-thread task after the pick ${Math.round(longest)} ms`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('the page from a plain folder', () => {
  test('opens an image from file://', async () => {
    const page = await openPage({ url: pathToFileURL(path.join(web, 'dist/index.html')).href });
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'sample/SAMPLE.CUT'), path.join(fixtures, 'sample/SAMPLE.PAL')]);
    await page.waitForSelector('#viewer[data-path="SAMPLE.CUT"][data-state="ready"]');
    const native = nativeDecode('sample/SAMPLE.CUT', 'sample');
    assert.deepEqual(await canvasPixels(page), rgbaOf(native.png));
    await page.context().close();
  });
});

describe('files dropped on the page', () => {
  test('are opened as picked ones are', async () => {
    const page = await openPage();
    const files = ['sample/SAMPLE.CUT', 'sample/SAMPLE.PAL'].map((f) => ({
      name: path.basename(f),
      bytes: [...readFileSync(path.join(fixtures, f))],
    }));
    await page.evaluate((list) => {
      const transfer = new DataTransfer();
      for (const { name, bytes } of list) {
        transfer.items.add(new File([new Uint8Array(bytes)], name));
      }
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
    }, files);
    await page.waitForSelector('#viewer[data-path="SAMPLE.CUT"][data-state="ready"]');
    assert.deepEqual(await lines(page, 'palette'), ['SAMPLE.PAL (found)']);
    assert.deepEqual(await canvasPixels(page), rgbaOf(nativeDecode('sample/SAMPLE.CUT', 'sample.drop').png));
    await page.context().close();
  });
});

describe('the screenshot', () => {
  test('of the page with an image open', async () => {
    const page = await openPage({ viewport: { width: 1120, height: 700 } });
    await openFolder(page, 'pairs');
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'sample/SAMPLE.CUT'), path.join(fixtures, 'sample/SAMPLE.PAL')]);
    await idle(page);
    await view(page, 'SAMPLE.CUT');
    const file = path.join(work, 'screenshot.png');
    await page.screenshot({ path: file });
    if (process.env.CUT_WEB_SCREENSHOT) {
      // The README's copy in 256 colours, a third of the size, where Pillow
      // is there to make it.
      const target = path.resolve(root, process.env.CUT_WEB_SCREENSHOT);
      copyFileSync(file, target);
      const quantize =
        'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGB"); ' +
        'im.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)' +
        '.save(sys.argv[1], optimize=True)';
      spawnSync(python, ['-c', quantize, target]);
    }
    await page.context().close();
  });
});

// --- what the page must not do ----------------------------------------------------

// Files written for one test, in a folder of its own.
function scratch(name, files) {
  const dir = path.join(work, 'scratch', name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  for (const [file, bytes] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    writeFileSync(path.join(dir, file), bytes);
  }
  return dir;
}

function cutHeader(width, height) {
  const bytes = Buffer.alloc(6);
  bytes.writeUInt16LE(width, 0);
  bytes.writeUInt16LE(height, 2);
  return bytes;
}

// A width x height CUT file (width 127 * k + r, r > 0), row y all of index y.
function stripes(width, height) {
  const runs = [];
  for (let left = width; left > 0; left -= 127) {
    runs.push(Math.min(127, left));
  }
  const rows = [];
  for (let y = 0; y < height; y += 1) {
    const packed = [...runs.flatMap((n) => [0x80 | n, y & 0xff]), 0];
    rows.push(Buffer.from([packed.length & 0xff, packed.length >> 8, ...packed]));
  }
  return Buffer.concat([cutHeader(width, height), ...rows]);
}

const SAMPLE = ['sample/SAMPLE.CUT', 'sample/SAMPLE.PAL'].map((f) => readFileSync(path.join(fixtures, f)));

// What the viewer shows: whether the canvas and the swatches can be seen,
// and the swatches' colours.
async function shown(page) {
  return page.evaluate(() => {
    const visible = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.display === 'none' || style.visibility === 'hidden') {
          return false;
        }
      }
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    };
    const swatches = [...document.querySelectorAll('#swatches [data-index]')].map((s) => s.style.background);
    return {
      canvas: visible(document.getElementById('image')),
      swatches: visible(document.getElementById('swatches')) ? swatches : null,
      state: document.getElementById('viewer').dataset.state,
    };
  });
}

async function viewSettled(page, cutPath) {
  await page.click(`#list li[data-path="${cutPath}"]`);
  await page.waitForSelector(`#viewer[data-path="${cutPath}"]:is([data-state="ready"], [data-state="failed"])`, {
    timeout: 120000,
  });
}

describe('a view shows its own file or nothing', () => {
  test('never the image or the palette of the file shown before', async () => {
    const png = readFileSync(path.join(fixtures, 'png/rgb8.png'));
    const dir = scratch('previous', {
      'SAMPLE.CUT': SAMPLE[0],
      'SAMPLE.PAL': SAMPLE[1],
      'garbage.cut': createHash('sha512').update('noise').digest().toString('hex').repeat(32).slice(0, 4096),
      'empty.cut': Buffer.alloc(0),
      'png.cut': png,
      'wide.cut': stripes(8192, 2049),
      'zchanged.cut': SAMPLE[0],
      'zchanged.PAL': SAMPLE[1],
    });
    const page = await openPage();
    await openFolder(page, dir);
    const top = path.basename(dir);
    await viewSettled(page, `${top}/SAMPLE.CUT`);
    const good = await shown(page);
    assert.equal(good.canvas, true);
    assert.equal(good.swatches.length, 256);
    // Changed on disk after it was opened: a browser refuses to read it.
    writeFileSync(path.join(dir, 'zchanged.cut'), Buffer.concat([SAMPLE[0], Buffer.from([1])]));
    for (const name of ['garbage.cut', 'empty.cut', 'png.cut', 'wide.cut', 'zchanged.cut']) {
      await viewSettled(page, `${top}/SAMPLE.CUT`);
      await viewSettled(page, `${top}/${name}`);
      const now = await shown(page);
      assert.equal(now.canvas, false, `${name}: no canvas`);
      if (now.swatches) {
        assert.notDeepEqual(now.swatches, good.swatches, `${name}: its own palette`);
      }
      if (name === 'wide.cut') {
        assert.deepEqual(await lines(page, 'too-large'), [
          'more than the 16,777,216 pixels this page holds: not shown, not saved here',
        ]);
      }
    }
    const changed = await page.textContent(`#list li[data-path="${top}/zchanged.cut"] .details`);
    assert.match(changed, /cannot be read: it was moved, deleted or changed after it was opened/);
    assert.equal((await shown(page)).swatches, null, 'no palette for a file that cannot be read');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('memory', () => {
  test('a folder of headers that claim 11584 x 11584 takes almost none, and Clear gives it back', async () => {
    const files = {};
    for (let i = 0; i < 20; i += 1) {
      files[`claim${String(i).padStart(2, '0')}.cut`] = Buffer.concat([cutHeader(11584, 11584), Buffer.from([3, 0, 0x81, 7, 0, 0, 0])]);
    }
    const dir = scratch('claims', files);
    const page = await openPage();
    const before = browserMemory();
    await openFolder(page, dir);
    await page.waitForSelector('#viewer[data-state="ready"]');
    const top = path.basename(dir);
    for (const name of Object.keys(files).slice(0, 5)) {
      await view(page, `${top}/${name}`);
    }
    const opened = browserMemory();
    // One real file of 2^24 pixels, shown, then Clear.
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'big/BIG.CUT'), path.join(fixtures, 'big/BIG.PAL')]);
    await idle(page);
    await view(page, 'BIG.CUT');
    const big = browserMemory();
    await page.click('#clear');
    await page.waitForFunction(() => document.getElementById('viewer').hidden);
    // The workers end at once; the page's own garbage goes when its
    // collector runs, made to run here: what stays is what the page keeps.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    let cleared = browserMemory();
    for (let waited = 0; waited < 15000 && cleared - before >= 300 * 2 ** 20; waited += 500) {
      await new Promise((done) => setTimeout(done, 500));
      cleared = browserMemory();
    }
    const mb = (n) => Math.round(n / 2 ** 20);
    console.log(
      `# browser memory: ${mb(before)} MB open, ${mb(opened)} MB with 20 files claiming 11584 x 11584, ` +
        `${mb(big)} MB with a 4096 x 4096 image shown, ${mb(cleared)} MB after Clear`,
    );
    assert.ok(opened - before < 300 * 2 ** 20, `the claims took ${mb(opened - before)} MB`);
    assert.ok(cleared - before < 300 * 2 ** 20, `after Clear ${mb(cleared - before)} MB stay`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('a converted PNG and an opened CUT file of the same name', () => {
  test('the opened file stays, and the conversion says why it is refused', async () => {
    const dir = scratch('clash', {
      'lineart.CUT': SAMPLE[0],
      'lineart.PAL': SAMPLE[1],
      'lineart.png': readFileSync(path.join(fixtures, 'png/rgb8.png')),
    });
    const page = await openPage();
    await page.setInputFiles('#pick-files', ['lineart.CUT', 'lineart.PAL', 'lineart.png'].map((f) => path.join(dir, f)));
    await idle(page);
    assert.deepEqual(await page.$$eval('#list li', (items) => items.map((li) => li.dataset.path)), ['lineart.CUT']);
    assert.equal(
      await page.textContent('#conversions li[data-path="lineart.png"]'),
      'lineart.png: not converted: lineart.CUT is already open, and the page keeps it',
    );
    assert.equal(await page.isVisible('#conversions li[data-path="lineart.png"]'), true);
    await view(page, 'lineart.CUT');
    assert.deepEqual(await canvasPixels(page), rgbaOf(nativeDecode('sample/SAMPLE.CUT', 'clash').png));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a file opened after the conversion takes its place, and the conversion says so', async () => {
    const dir = path.join(work, 'scratch', 'clash');
    const page = await openPage();
    await page.setInputFiles('#pick-files', [path.join(dir, 'lineart.png')]);
    await idle(page);
    assert.match(await page.textContent('#conversions li[data-path="lineart.png"]'), /^lineart\.png: wrote lineart\.CUT/);
    await page.setInputFiles('#pick-files', [path.join(dir, 'lineart.CUT')]);
    await idle(page);
    assert.equal(
      await page.textContent('#conversions li[data-path="lineart.png"]'),
      'lineart.png: its lineart.CUT was replaced by the file of that name opened after it',
    );
    await view(page, 'lineart.CUT');
    assert.equal(await page.isHidden('#save-cut'), true, 'nothing converted to save');
    // The opened image, with the palette the conversion made (the one open).
    const pixels = await canvasPixels(page);
    const native = nativeDecode('sample/SAMPLE.CUT', 'clash.after').png;
    assert.equal(pixels.length, native.width * native.height * 4);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('the keyboard', () => {
  test('Tab then Enter opens the file chooser; the list, the swatches and the live region', async () => {
    const page = await openPage();
    // Listening first: playwright catches the chooser only once it listens.
    const chosen = new Promise((resolve) => page.once('filechooser', resolve));
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'open-files');
    await page.keyboard.press('Enter');
    const chooser = await Promise.race([chosen, new Promise((_, fail) => setTimeout(() => fail(new Error('no file chooser')), 10000))]);
    assert.equal(chooser.isMultiple(), true);
    await chooser.setFiles([path.join(fixtures, 'sample/SAMPLE.CUT'), path.join(fixtures, 'sample/SAMPLE.PAL')]);
    await page.waitForSelector('#viewer[data-path="SAMPLE.CUT"][data-state="ready"]');
    await openFolder(page, 'pairs');
    await idle(page);
    assert.match(await page.textContent('[role="status"]'), /CUT images: \d+ damaged/);
    assert.match(await page.getAttribute('#image', 'aria-label'), /^SAMPLE\.CUT: \d+ x \d+ pixels$/);
    // The list is one Tab stop; the arrow keys move in it.
    const stops = await page.$$eval('#list li', (items) => items.filter((li) => li.tabIndex === 0).length);
    assert.equal(stops, 1);
    await page.focus('#list li[tabindex="0"]');
    const order = await page.$$eval('#list li', (items) => items.map((li) => li.dataset.path));
    const at = order.indexOf(await page.getAttribute('#viewer', 'data-path'));
    await page.keyboard.press('ArrowDown');
    await page.waitForSelector(`#viewer[data-path="${order[at + 1]}"]`);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.path), order[at + 1]);
    await page.keyboard.press('Home');
    await page.waitForSelector(`#viewer[data-path="${order[0]}"][data-state="ready"]`);
    // The swatches: reached by Tab, moved in by the arrows, each one named.
    await page.focus('#swatches [data-index="0"]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.index), '17');
    assert.match(await page.textContent('#swatch-info'), /^index 17: #[0-9a-f]{6} \(red \d+, green \d+, blue \d+\)$/);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), await page.textContent('#swatch-info'));
    // + zooms, Ctrl and + is the browser's.
    const zoom = await page.textContent('#zoom-level');
    await page.keyboard.press('Control+Equal');
    assert.equal(await page.textContent('#zoom-level'), zoom);
    await page.keyboard.press('Equal');
    assert.notEqual(await page.textContent('#zoom-level'), zoom);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('the layout', () => {
  for (const viewport of [{ width: 390, height: 844 }, { width: 1280, height: 900 }]) {
    test(`follows the window, not the image, at ${viewport.width} px`, async () => {
      const dir = scratch('layout', { 'WIDE.CUT': stripes(1000, 700), 'small.cut': stripes(10, 10) });
      const page = await openPage({ viewport });
      await openFolder(page, dir);
      const top = path.basename(dir);
      await view(page, `${top}/small.cut`);
      const navSmall = await page.$eval('nav', (nav) => nav.getBoundingClientRect().width);
      await view(page, `${top}/WIDE.CUT`);
      await page.click('#zoom-one');
      const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
        nav: document.querySelector('nav').getBoundingClientRect().width,
      }));
      assert.ok(widths.scroll <= widths.client, `the page is ${widths.scroll} px wide in ${widths.client}`);
      assert.equal(widths.nav, navSmall, 'the list keeps its width');
      await page.context().close();
    });
  }
});

describe('failures say so', () => {
  test('a file deleted after it was opened', async () => {
    const dir = scratch('deleted', { 'A.CUT': SAMPLE[0], 'A.PAL': SAMPLE[1], 'B.CUT': SAMPLE[0], 'B.PAL': SAMPLE[1] });
    const page = await openPage();
    await openFolder(page, dir);
    const top = path.basename(dir);
    await view(page, `${top}/A.CUT`);
    unlinkSync(path.join(dir, 'B.CUT'));
    await viewSettled(page, `${top}/B.CUT`);
    const message = 'cannot be read: it was moved, deleted or changed after it was opened (open it again)';
    assert.equal(await page.isVisible(`#view-info dd.load:text-is("${message}")`), true);
    assert.match(await page.textContent('[role="status"]'), /B\.CUT: cannot be read/);
    assert.equal(await page.isDisabled('#save-png'), true);
    await download(page, '#save-all');
    const report = await page.$$eval('#save-all-report li', (items) => items.map((li) => li.textContent));
    assert.deepEqual(report, ['saved 1 of 2 images as PNG', `${top}/B.CUT: ${message}`]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('the page itself', () => {
  test('carries the module once', () => {
    const app = readFileSync(path.join(web, 'dist/app.js'), 'utf8');
    // "AGFzbQ" is the module's first bytes (\0asm) in base64.
    assert.equal(app.split('AGFzbQ').length - 1, 1);
  });

  test('counts what it reads among what was opened', async () => {
    const page = await openPage();
    await page.evaluate(() => {
      window.said = new Set();
      new MutationObserver(() => window.said.add(document.getElementById('status').textContent)).observe(
        document.getElementById('status'),
        { childList: true, characterData: true, subtree: true },
      );
    });
    await openFolder(page, 'many');
    const said = await page.evaluate(() => [...window.said].filter((t) => t.startsWith('Reading')));
    assert.ok(said.length > 0);
    for (const text of said) {
      assert.match(text, /^Reading \d+ of 600 CUT and PNG files \(1000 files opened\)$/);
    }
    await page.context().close();
  });

  test('no readout or zoom of the image before', async () => {
    const page = await openPage();
    const dir = scratch('stale', { 'A.CUT': stripes(300, 200), 'B.cut': Buffer.from('not a CUT file') });
    await openFolder(page, dir);
    const top = path.basename(dir);
    await view(page, `${top}/A.CUT`);
    await page.hover('#image', { position: { x: 3, y: 3 } });
    assert.match(await page.textContent('#pixel-info'), /^\(\d+, \d+\): index \d+, #[0-9a-f]{6}$/);
    await viewSettled(page, `${top}/B.cut`);
    assert.equal(await page.textContent('#pixel-info'), '');
    assert.equal(await page.textContent('#zoom-level'), '');
    await page.context().close();
  });
});

// --- what people expect of an image tool -------------------------------------------

describe('zoom and pan by pointer', () => {
  test('the wheel zooms about the pointer, a drag pans, two fingers pinch', async () => {
    const browserContext = await browser.newContext({ viewport: { width: 1280, height: 900 }, hasTouch: true });
    const page = await browserContext.newPage();
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="1"]');
    const dir = scratch('zoom', { 'A.CUT': stripes(300, 200) });
    await page.setInputFiles('#pick-files', [path.join(dir, 'A.CUT')]);
    await page.waitForSelector('#viewer[data-path="A.CUT"][data-state="ready"]');
    const zoom = () => page.textContent('#zoom-level');
    const box = await page.$eval('#stage', (s) => s.getBoundingClientRect().toJSON());
    await page.mouse.move(box.x + 20, box.y + 20);
    const start = await zoom();
    await page.mouse.wheel(0, -100);
    await page.waitForFunction((z) => document.getElementById('zoom-level').textContent !== z, start);
    assert.ok(parseInt(await zoom(), 10) > parseInt(start, 10));
    for (let i = 0; i < 3; i += 1) {
      await page.mouse.wheel(0, -100);
    }
    await page.waitForFunction(() => document.getElementById('stage').scrollWidth > document.getElementById('stage').clientWidth);
    const scrolled = await page.$eval('#stage', (s) => [s.scrollLeft, s.scrollTop]);
    await page.mouse.move(box.x + 200, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(box.x + 150, box.y + 170, { steps: 5 });
    await page.mouse.up();
    const panned = await page.$eval('#stage', (s) => [s.scrollLeft, s.scrollTop]);
    assert.deepEqual(panned, [scrolled[0] + 50, scrolled[1] + 30]);
    // Two touch points moving apart zoom in.
    const before = parseInt(await zoom(), 10);
    const cdp = await browserContext.newCDPSession(page);
    const cx = box.x + 300;
    const cy = box.y + 150;
    const touch = (type, spread) =>
      cdp.send('Input.dispatchTouchEvent', {
        type,
        touchPoints: type === 'touchEnd' ? [] : [{ x: cx - spread, y: cy, id: 1 }, { x: cx + spread, y: cy, id: 2 }],
      });
    await page.click('#zoom-one');
    const one = parseInt(await zoom(), 10);
    await touch('touchStart', 20);
    for (const spread of [25, 30, 40, 50, 60]) {
      await touch('touchMove', spread);
    }
    await touch('touchEnd', 0);
    assert.ok(parseInt(await zoom(), 10) > one, `pinched from ${one} % to ${await zoom()} (${before})`);
    await browserContext.close();
  });
});

describe('paste', () => {
  test('an image from the clipboard becomes CUT + PAL', async () => {
    const page = await openPage();
    const png = [...readFileSync(path.join(fixtures, 'png/indexed8.png'))];
    await page.evaluate((bytes) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true }));
    }, png);
    await idle(page);
    assert.match(await page.textContent('#conversions li[data-path="pasted-1.png"]'), /^pasted-1\.png: wrote pasted-1\.CUT and pasted-1\.PAL/);
    await view(page, 'pasted-1.CUT');
    const native = cutconv('encode', 'png/indexed8.png', '-o', path.join(outputs, 'pasted.CUT'), '--force');
    assert.equal(native.status, 0, native.stderr);
    const cut = await download(page, '#save-cut', 'pasted.page.CUT');
    assert.deepEqual(readFileSync(cut.path), readFileSync(path.join(outputs, 'pasted.CUT')));
    await page.context().close();
  });
});

describe('dark mode', () => {
  test('follows the system', async () => {
    const page = await openPage();
    const colours = () =>
      page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).color]);
    const light = await colours();
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await colours();
    const level = (css) => css.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) / 3;
    assert.ok(level(light[0]) > 200 && level(light[1]) < 60, `light: ${light}`);
    assert.ok(level(dark[0]) < 60 && level(dark[1]) > 200, `dark: ${dark}`);
    await page.context().close();
  });
});

describe('offline', () => {
  test('installable, and opens with the server gone', async () => {
    const own = await startServer(path.join(web, 'dist'));
    const browserContext = await browser.newContext();
    // Closed however the test ends, or the test run would wait for it.
    after(() => own.close());
    const page = await browserContext.newPage();
    await page.goto(own.url);
    await page.waitForSelector('body[data-ready="1"]');
    const manifest = await page.evaluate(async () => {
      const link = document.querySelector('link[rel="manifest"]');
      return (await fetch(link.href)).json();
    });
    assert.equal(manifest.name, 'CUT viewer and converter');
    assert.equal(manifest.display, 'standalone');
    const installed = await page.evaluate(() =>
      Promise.race([
        navigator.serviceWorker.ready.then(() => true),
        new Promise((done) => setTimeout(() => done(false), 20000)),
      ]),
    );
    assert.equal(installed, true, 'a service worker is active');
    await own.close();
    await page.reload();
    await page.waitForSelector('body[data-ready="1"]');
    await page.setInputFiles('#pick-files', [path.join(fixtures, 'sample/SAMPLE.CUT'), path.join(fixtures, 'sample/SAMPLE.PAL')]);
    await page.waitForSelector('#viewer[data-path="SAMPLE.CUT"][data-state="ready"]');
    assert.deepEqual(await canvasPixels(page), rgbaOf(nativeDecode('sample/SAMPLE.CUT', 'offline').png));
    await browserContext.close();
  });
});
