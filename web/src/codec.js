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

  faultText(fault) {
    return this.string(this.x.cut_fault_text(fault));
  }

  // The fault in words, with the width where they name it.
  faultWords(fault, width) {
    const text = this.faultText(fault);
    return this.x.cut_fault_names_width(fault) ? `${text} ${width}` : text;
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
      const listed = this.words(faults, w[14] * FAULT_WORDS);
      const rowFaults = [];
      for (let i = 0; i < w[14]; i += 1) {
        const [row, offset, fault, pixels] = listed.slice(i * FAULT_WORDS, (i + 1) * FAULT_WORDS);
        rowFaults.push({ row, offset, fault, text: this.faultWords(fault, width), pixels });
      }
      return {
        clean: w[0] === 1,
        fault: w[1],
        faultText: this.faultWords(w[1], width),
        headerFault: this.x.cut_is_header_fault(w[1]) === 1,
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
