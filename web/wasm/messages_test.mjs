// SPDX-License-Identifier: MIT
// The wasm module's sentences against the native converter's: the same
// files checked by `cutconv check` and `cutconv info` and by the module's
// exports (cut_check_file, cut_palette_reading, cut_check_line,
// cut_palette_text), line for line.
//
//   node --test wasm/messages_test.mjs      (from web/, after the wasm build)
//
// Environment: CUTCONV (default build/native/cutconv).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const cutconv = path.resolve(root, process.env.CUTCONV ?? 'build/native/cutconv');
const module = new WebAssembly.Module(readFileSync(path.join(root, 'build/wasm/cut_wasm.wasm')));
const instance = new WebAssembly.Instance(module, {});
instance.exports._initialize();
const x = instance.exports;
const work = mkdtempSync(path.join(tmpdir(), 'cut-wasm-messages-'));
after(() => rmSync(work, { recursive: true, force: true }));

const memory = () => new Uint8Array(x.memory.buffer);

function put(bytes) {
  const pointer = x.cut_alloc(bytes.length + 1);
  memory().set(bytes, pointer);
  memory()[pointer + bytes.length] = 0;
  return pointer;
}

function putString(text) {
  return text === null ? 0 : put(new TextEncoder().encode(text));
}

function string(pointer) {
  const bytes = memory();
  let end = pointer;
  while (bytes[end] !== 0) {
    end += 1;
  }
  return new TextDecoder().decode(bytes.subarray(pointer, end));
}

// A text export called with a block too small first, as the page may: the
// length it returns is the whole text's.
function text(call) {
  let out = x.cut_alloc(8);
  let length = call(out, 8);
  if (length >= 8) {
    x.cut_free(out);
    out = x.cut_alloc(length + 1);
    assert.equal(call(out, length + 1), length);
  }
  const result = string(out);
  x.cut_free(out);
  return result;
}

// The palette reading of the files in work, as the page would make it.
function reading(state, expected, found, bytes) {
  const block = x.cut_alloc(x.cut_palette_reading_size());
  const file = bytes ? put(bytes) : 0;
  x.cut_palette_reading(state, putString(expected), putString(found), putString(null), file,
    bytes ? bytes.length : 0, block);
  return block;
}

function moduleLines(cut, palette) {
  const file = put(cut);
  const summary = x.cut_alloc(15 * 4);
  const faults = x.cut_alloc(64 * 16);
  x.cut_check_file(file, cut.length, summary, faults, 64);
  return {
    check: text((out, n) => x.cut_check_line(summary, palette, out, n)),
    state: text((out, n) => x.cut_palette_text(palette, 0, out, n)),
  };
}

function run(...args) {
  return spawnSync(cutconv, args, { cwd: work, encoding: 'utf8' }).stdout;
}

function cutFile(width, rows) {
  const bytes = [width & 0xff, width >> 8, rows.length & 0xff, rows.length >> 8, 0, 0];
  for (const row of rows) {
    bytes.push(row.length & 0xff, row.length >> 8, ...row);
  }
  return Uint8Array.from(bytes);
}

function paletteFile(limit) {
  const rgb = put(new Uint8Array(768).map((_, i) => i % limit));
  const out = x.cut_alloc(2048);
  x.cut_write_palette(rgb, out);
  const bytes = memory().slice(out, out + 2048);
  bytes[12] = limit; // the stated maximum, a little-endian word
  return bytes;
}

// Two rows closed by the single byte, one by 00 00, one short of the width.
const ROWS = [
  [0x84, 0x05, 0x00],
  [0x02, 0x01, 0x02, 0x82, 0x07, 0x00, 0x00],
  [0x83, 0x06, 0x80],
];
const BAD_ROWS = [[0x84, 0x05, 0x00], [0x86, 0x05, 0x00], [0x85, 0x05, 0x00]];

const cases = [
  { what: 'clean, whole palette', rows: ROWS, palette: paletteFile(255), name: 'img.PAL' },
  { what: 'clean, found as a case variant', rows: ROWS, palette: paletteFile(255), name: 'IMG.pal' },
  { what: '6-bit palette', rows: ROWS, palette: paletteFile(63), name: 'img.PAL' },
  { what: 'short palette', rows: ROWS, palette: paletteFile(255).slice(0, 1000), name: 'img.PAL' },
  { what: 'malformed palette', rows: ROWS, palette: new Uint8Array(30), name: 'img.PAL' },
  { what: 'bad rows', rows: BAD_ROWS, palette: paletteFile(255), name: 'img.PAL' },
  { what: 'missing palette', rows: ROWS, palette: null, name: null },
];

for (const c of cases) {
  test(`the module says what cutconv says: ${c.what}`, () => {
    rmSync(path.join(work, 'img.PAL'), { force: true });
    rmSync(path.join(work, 'IMG.pal'), { force: true });
    const cut = cutFile(4, c.rows);
    writeFileSync(path.join(work, 'img.cut'), cut);
    if (c.palette) {
      writeFileSync(path.join(work, c.name), c.palette);
    }
    const palette = c.palette
      ? reading(3, 'img.PAL', c.name, c.palette)
      : reading(1, 'img.PAL', null, null);
    const lines = moduleLines(cut, palette);
    assert.equal(`img.cut: ${lines.check}\n`, run('check', 'img.cut'));
    assert.ok(run('info', 'img.cut').includes(`  palette:  img.PAL (${lines.state})\n`),
      lines.state);
  });
}

test('the module says what cutconv decode says of a load that stops', () => {
  const cut = cutFile(4, BAD_ROWS);
  writeFileSync(path.join(work, 'img.cut'), cut);
  const file = put(cut);
  const rowsWord = x.cut_alloc(4);
  const status = x.cut_unpack_image(file, cut.length, 0, rowsWord);
  const rows = new Uint32Array(x.memory.buffer, rowsWord, 1)[0];
  assert.equal(x.cut_load_salvageable(status, rows, BAD_ROWS.length), 1);
  const failure = text((out, n) => x.cut_load_failure(status, rows, out, n));
  const hint = text((out, n) => x.cut_salvage_hint(rows, out, n));
  const native = spawnSync(cutconv, ['decode', 'img.cut', '-o', 'img.png', '--force'], {
    cwd: work,
    encoding: 'utf8',
  });
  assert.equal(native.stderr, `cutconv: img.cut: ${failure}${hint.replace('cutconv ', '')}\n`);
});

test('the module names the converter in the options it mentions', () => {
  const jasc = new TextEncoder().encode('JASC-PAL\n0100\n1\n1 2 3\n');
  const palette = reading(3, 'img.PAL', 'img.PAL', jasc);
  assert.equal(x.cut_palette_used(palette), 0);
  assert.equal(x.cut_palette_fallback(palette), 1);
  assert.equal(text((out, n) => x.cut_palette_text(palette, 4, out, n)),
    'img.PAL is a JASC palette, not a CUT palette (cutconv --palette img.PAL uses its colours); ' +
      'a greyscale palette was used');
});

test('the PNG rules and their words', () => {
  const signature = put(Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  assert.equal(x.cut_is_png(signature, 8), 1);
  assert.equal(x.cut_is_png(signature, 7), 0);
  assert.equal(string(x.cut_not_png_text()), 'not a PNG file');
  assert.equal(text((out, n) => x.cut_png_size_fault(65018, 2, out, n)),
    '65018 x 2 is larger than a CUT file holds (65017 x 65535)');
  assert.equal(text((out, n) => x.cut_png_size_fault(65017, 2, out, n)), '');
  assert.equal(text((out, n) => x.cut_png_pixel_fault(0, 3, 4, out, n)),
    'pixel (3, 4) is not fully opaque (a CUT file has no alpha)');
  assert.equal(string(x.cut_png_fix_hint(0)),
    "; flatten it onto a background first (ImageMagick's -background white -flatten)");
  assert.equal(string(x.cut_png_fix_hint(1)), '');
  assert.equal(x.cut_sixteen_bit_sample_fits(257 * 9), 1);
  assert.equal(x.cut_sixteen_bit_sample_fits(256), 0);
  assert.equal(x.cut_max_colours(), 256);
});

test('the case variant a lookup reads', () => {
  const names = ['b.PAL', 'a.pal', 'A.PAL', 'a.PAL'].map(putString);
  const list = x.cut_alloc(names.length * 4);
  new Uint32Array(x.memory.buffer, list, names.length).set(names);
  assert.equal(x.cut_choose_case_variant(putString('a.pal'), list, names.length), 2);
  assert.equal(x.cut_choose_case_variant(putString('c.pal'), list, names.length), -1);
});
