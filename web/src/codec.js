// SPDX-License-Identifier: MIT
// The format core compiled to WebAssembly (web/wasm/cut_wasm.cpp), wrapped
// for JavaScript: every call copies its input into the module's memory, calls
// the core and copies the result out, and frees what it allocated. The
// compiled module comes from module.js, on the page's thread; workers are
// sent it, so that the page carries the module's bytes once.

export const FLT_OK = 1;
export const FLT_ERR_NO_MEMORY = -1;
export const FLT_ERR_BAD_ROW = -7;
export const FLT_ERR_FORMAT = -9;

const PAL_PATH_SIZE = 260;
// Names of the format core's palette file kinds (PaletteFileKind), in order.
const PALETTE_KINDS = ['CUT', 'JASC', 'RIFF', null];
const PAL_FILE_SIZE = 2048;
// The module's palette file states and PNG pixel faults, in order.
const PALETTE_STATES = ['tooLong', 'missing', 'unreadable', 'read'];
const PNG_PIXEL_FAULTS = ['notOpaque', 'sixteenBit', 'tooManyColours'];
const SUMMARY_WORDS = 15;
const FAULT_WORDS = 4;
// The most pixels the page shows or saves of one image: 2^24 (4096 x 4096),
// the largest canvas Safari draws on a phone; the page then holds a byte
// for each, four on the canvas and four more while it is drawn.
export const MAX_SHOWN_PIXELS = 1 << 24;

// Row faults listed per file; the count of all of them is in the summary.
const LISTED_FAULTS = 64;

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

export class OutOfMemory extends Error {
  constructor() {
    super('out of memory');
  }
}

// A fresh instance of the compiled module (a WebAssembly.Module): its
// memory goes when the codec does.
export async function loadCodec(module) {
  const instance = await WebAssembly.instantiate(module, {});
  instance.exports._initialize();
  return new Codec(instance.exports);
}

class Codec {
  constructor(exports) {
    this.x = exports;
    const limits = this.withBlocks([8], ([p]) => {
      this.x.cut_limits(p);
      return this.words(p, 2);
    });
    this.maxWidth = limits[0];
    this.maxHeight = limits[1];
  }

  bytes() {
    return new Uint8Array(this.x.memory.buffer);
  }

  words(pointer, count) {
    return Array.from(new Uint32Array(this.x.memory.buffer, pointer, count));
  }

  alloc(size) {
    const pointer = this.x.cut_alloc(size);
    if (pointer === 0) {
      throw new OutOfMemory();
    }
    return pointer;
  }

  // Runs body with blocks of the given sizes, freed afterwards whatever
  // happens.
  withBlocks(sizes, body) {
    const pointers = [];
    try {
      for (const size of sizes) {
        pointers.push(this.alloc(size));
      }
      return body(pointers);
    } finally {
      for (const pointer of pointers) {
        this.x.cut_free(pointer);
      }
    }
  }

  copyIn(pointer, bytes) {
    this.bytes().set(bytes, pointer);
  }

  string(pointer) {
    const memory = this.bytes();
    let end = pointer;
    while (memory[end] !== 0) {
      end += 1;
    }
    return fromUtf8.decode(memory.subarray(pointer, end));
  }

  statusText(status) {
    return this.string(this.x.cut_status_text(status));
  }

  imageBytes(width, height) {
    return this.x.cut_image_bytes(width, height) >>> 0;
  }

  // The palette path the filter derives from an image path; null when it
  // would be too long for the filter.
  paletteFileName(imagePath) {
    const path = utf8.encode(imagePath);
    return this.withBlocks([path.length + 1, PAL_PATH_SIZE], ([input, output]) => {
      this.copyIn(input, path);
      this.bytes()[input + path.length] = 0;
      return this.x.cut_palette_file_name(input, output) ? this.string(output) : null;
    });
  }

  // Bytes of the module's memory, which grows and never shrinks.
  memorySize() {
    return this.x.memory.buffer.byteLength;
  }

  // A CUT file read three ways at once: its header as the probe reads it,
  // the checker's reading of every record, and the rows as the filter's load
  // delivers them. {header, check, load}: header null without six bytes, else
  // {valid, width, height, reserved}; load null when the header is not
  // valid, else {status, rows, pixels}. pixels holds width * rows indices,
  // the rows the load delivered, when keep is set and they are within
  // MAX_SHOWN_PIXELS; else null. Given rows (known from an earlier reading
  // of the same bytes), the check and the load's walk are skipped: load is
  // then {rows, pixels} alone.
  readCut(file, { keep = false, rows = null } = {}) {
    return this.withBlocks([Math.max(file.length, 1), 12], ([input, size]) => {
      this.copyIn(input, file);
      const valid = this.x.cut_read_header(input, file.length, size) === 1;
      const [width, height, reserved] = this.words(size, 3);
      const header = file.length < 6 ? null : { valid, width, height, reserved };
      if (!valid) {
        return { header, check: rows === null ? this.checkFile(input, file.length) : null, load: null };
      }
      const check = rows === null ? this.checkFile(input, file.length) : null;
      const load = rows === null ? this.loadRows(input, file.length) : { rows };
      const shown = keep && load.rows > 0 && width * load.rows <= MAX_SHOWN_PIXELS;
      load.pixels = shown ? this.decodeRows(input, file.length, width, load.rows) : null;
      return { header, check, load };
    });
  }

  // The load's verdict: {status, rows delivered}, no pixels kept.
  loadRows(input, length) {
    return this.withBlocks([4], ([rows]) => {
      const status = this.x.cut_unpack_image(input, length, 0, rows);
      if (status === FLT_ERR_NO_MEMORY) {
        throw new OutOfMemory();
      }
      return { status, rows: this.words(rows, 1)[0] };
    });
  }

  // The first rows of the image, width * rows indices.
  decodeRows(input, length, width, rows) {
    return this.withBlocks([width * rows, 4], ([pixels, delivered]) => {
      this.x.cut_decode_image(input, length, pixels, width * rows, delivered);
      const got = this.words(delivered, 1)[0];
      if (got !== rows) {
        throw new Error(`the file no longer holds the rows it held (${got} of ${rows})`);
      }
      return this.bytes().slice(pixels, pixels + width * rows);
    });
  }

  checkFile(input, length) {
    const faultBytes = LISTED_FAULTS * FAULT_WORDS * 4;
    return this.withBlocks([SUMMARY_WORDS * 4, faultBytes], ([summary, faults]) => {
      const result = this.x.cut_check_file(input, length, summary, faults, LISTED_FAULTS);
      if (result === FLT_ERR_NO_MEMORY) {
        throw new OutOfMemory();
      }
      const w = this.words(summary, SUMMARY_WORDS);
      const width = w[11];
      const summaryWords = w;
      const listed = this.words(faults, w[14] * FAULT_WORDS);
      const rowFaults = [];
      for (let i = 0; i < w[14]; i += 1) {
        const [row, offset, fault, pixels] = listed.slice(i * FAULT_WORDS, (i + 1) * FAULT_WORDS);
        rowFaults.push({ row, offset, fault, text: this.rowFaultText(row, offset, fault, width), pixels });
      }
      return {
        clean: w[0] === 1,
        fault: w[1],
        faultRow: w[2],
        faultOffset: w[3],
        goodRowsBefore: w[4],
        rowFaultCount: w[5],
        shortRows: w[6],
        singleEndings: w[7],
        doubleEndings: w[8],
        imageEnd: w[9],
        trailingBytes: w[10],
        width,
        height: w[12],
        rowFaults,
        summaryWords,
      };
    });
  }

  // What a palette file holds: {kind ('CUT', 'JASC', 'RIFF' or null for
  // none of these), colours (entries held whole), limit (the maximum the
  // header states), withinLimit, scaleFrom (255: not scaled), colors (768
  // bytes as shown, for a CUT palette; else null)}.
  inspectPalette(file) {
    return this.withBlocks([Math.max(file.length, 1), 768, 20], ([input, rgb, info]) => {
      this.copyIn(input, file);
      this.x.cut_inspect_palette(input, file.length, rgb, info);
      const [kind, colours, limit, withinLimit, scaleFrom] = this.words(info, 5);
      const cut = PALETTE_KINDS[kind] === 'CUT';
      return {
        kind: PALETTE_KINDS[kind],
        colours,
        limit,
        withinLimit: withinLimit === 1,
        scaleFrom,
        colors: cut ? this.bytes().slice(rgb, rgb + 768) : null,
      };
    });
  }

  // A text the module writes into a block of the page's: the call gets
  // (out, capacity) and returns the whole text's length.
  text(call) {
    let capacity = 512;
    for (;;) {
      const result = this.withBlocks([capacity], ([out]) => {
        const length = call(out, capacity);
        return length < capacity ? this.string(out) : length + 1;
      });
      if (typeof result === 'string') {
        return result;
      }
      capacity = result;
    }
  }

  // One listed row fault, "row R at byte B: ...".
  rowFaultText(row, offset, fault, width) {
    return this.text((out, capacity) => this.x.cut_row_fault_text(row, offset, fault, width, out, capacity));
  }

  // Runs body(reading) with the module's reading of a palette file, given
  // as {state (PALETTE_STATES), expectedPath, path, openError, bytes}.
  withPaletteReading({ state, expectedPath, path, openError, bytes }, body) {
    const strings = [expectedPath, path, openError].map((t) => (t ? utf8.encode(t) : null));
    const sizes = [
      this.x.cut_palette_reading_size(),
      ...strings.map((t) => (t ? t.length + 1 : 1)),
      Math.max(bytes?.length ?? 0, 1),
    ];
    return this.withBlocks(sizes, ([reading, ...blocks]) => {
      const file = blocks.pop();
      const pointers = strings.map((t, i) => {
        if (!t) {
          return 0;
        }
        this.copyIn(blocks[i], t);
        this.bytes()[blocks[i] + t.length] = 0;
        return blocks[i];
      });
      if (bytes) {
        this.copyIn(file, bytes);
      }
      const stateCode = PALETTE_STATES.indexOf(state);
      this.x.cut_palette_reading(stateCode, ...pointers, bytes ? file : 0, bytes?.length ?? 0, reading);
      return body(reading);
    });
  }

  // What the module says of a palette file (see withPaletteReading):
  // {used (the filter attaches its colours), fallback ('default' or 'grey'
  // when not), line (cutconv info's palette line), fault (cutconv check's,
  // or ''), warnings (cutconv decode's)}. check: the file's check, for
  // checkLine, the line cutconv check prints.
  paletteTexts(source, check) {
    return this.withPaletteReading(source, (reading) => {
      const text = (which) =>
        this.text((out, capacity) => this.x.cut_palette_text(reading, which, out, capacity));
      const used = this.x.cut_palette_used(reading) === 1;
      const warnings = (used ? [text(2), text(3)] : [text(4)]).filter(Boolean);
      let checkLine = null;
      if (check) {
        checkLine = this.withBlocks([SUMMARY_WORDS * 4], ([summary]) => {
          new Uint32Array(this.x.memory.buffer, summary, SUMMARY_WORDS).set(check.summaryWords);
          return this.text((out, capacity) => this.x.cut_check_line(summary, reading, out, capacity));
        });
      }
      return {
        used,
        fallback: this.x.cut_palette_fallback(reading) === 0 ? 'default' : 'grey',
        line: text(0),
        fault: text(1),
        warnings,
        checkLine,
      };
    });
  }

  // Of names, the index of the one a lookup of wanted reads (the lowest
  // that differs from it in ASCII letter case only), or -1.
  chooseCaseVariant(wanted, names) {
    const encoded = [wanted, ...names].map((n) => utf8.encode(n));
    const sizes = [...encoded.map((n) => n.length + 1), Math.max(names.length, 1) * 4];
    return this.withBlocks(sizes, (blocks) => {
      const list = blocks.pop();
      encoded.forEach((n, i) => {
        this.copyIn(blocks[i], n);
        this.bytes()[blocks[i] + n.length] = 0;
      });
      new Uint32Array(this.x.memory.buffer, list, names.length).set(blocks.slice(1));
      return this.x.cut_choose_case_variant(blocks[0], list, names.length);
    });
  }

  // PNG input: the module's rules and words. Each fault is '' when there
  // is none.
  isPng(bytes) {
    return this.withBlocks([Math.max(bytes.length, 1)], ([input]) => {
      this.copyIn(input, bytes);
      return this.x.cut_is_png(input, bytes.length) === 1;
    });
  }

  notPngText() {
    return this.string(this.x.cut_not_png_text());
  }

  unreadablePngText(reason) {
    const encoded = utf8.encode(reason);
    return this.withBlocks([encoded.length + 1], ([input]) => {
      this.copyIn(input, encoded);
      this.bytes()[input + encoded.length] = 0;
      return this.text((out, capacity) => this.x.cut_unreadable_png_text(input, out, capacity));
    });
  }

  pngSizeFault(width, height) {
    return this.text((out, capacity) => this.x.cut_png_size_fault(width, height, out, capacity));
  }

  // fault: 'notOpaque', 'sixteenBit' or 'tooManyColours'.
  pngPixelFault(fault, x, y) {
    const code = PNG_PIXEL_FAULTS.indexOf(fault);
    return this.text((out, capacity) => this.x.cut_png_pixel_fault(code, x, y, out, capacity));
  }

  sixteenBitSampleFits(sample) {
    return this.x.cut_sixteen_bit_sample_fits(sample) === 1;
  }

  maxColours() {
    return this.x.cut_max_colours();
  }

  paletteBytesForAllEntries() {
    return this.x.cut_palette_bytes_for_all_entries();
  }

  defaultPalette() {
    return this.withBlocks([768], ([rgb]) => {
      this.x.cut_default_palette(rgb);
      return this.bytes().slice(rgb, rgb + 768);
    });
  }

  // The 2048-byte palette file of 256 colours (768 bytes, red green blue).
  writePalette(colors) {
    return this.withBlocks([768, PAL_FILE_SIZE], ([rgb, file]) => {
      this.copyIn(rgb, colors);
      this.x.cut_write_palette(rgb, file);
      return this.bytes().slice(file, file + PAL_FILE_SIZE);
    });
  }

  // The CUT file of width x height indices: {status, bytes}.
  encode(pixels, width, height) {
    return this.withBlocks([Math.max(pixels.length, 1), 8], ([input, out]) => {
      this.copyIn(input, pixels);
      const status = this.x.cut_encode(input, width, height, out, out + 4);
      if (status === FLT_ERR_NO_MEMORY) {
        throw new OutOfMemory();
      }
      if (status !== FLT_OK) {
        return { status, bytes: null };
      }
      const [file, size] = this.words(out, 2);
      const bytes = this.bytes().slice(file, file + size);
      this.x.cut_free(file);
      return { status, bytes };
    });
  }
}
