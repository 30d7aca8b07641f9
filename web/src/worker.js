// SPDX-License-Identifier: MIT
// The page's worker: reads, checks, decodes and encodes files off the main
// thread. The first message is {module}, the compiled WebAssembly module;
// then each message is {seq, type, args}, each answer {seq, result} or
// {seq, error}.
import { FLT_OK, MAX_SHOWN_PIXELS, loadCodec } from './codec.js';
import { indicesToRgba } from './colors.js';
import { withExtension } from './files.js';
import { indexedToPng, pngToIndexed } from './png.js';
import { describeCut } from './reading.js';

// Past this, the module's memory (which never shrinks) is dropped with its
// instance after the job, and the next job gets a fresh one.
const KEPT_MEMORY = 32 * 1024 * 1024;

let module = null;
let codec = null;

async function currentCodec() {
  if (!codec) {
    codec = await loadCodec(module);
  }
  return codec;
}

// A file's bytes, or an error that says why they are not there.
async function bytesOf(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch {
    throw new Error('cannot be read: it was moved, deleted or changed after it was opened (open it again)');
  }
}

// The palette file's bytes: null when there is none, undefined when it
// cannot be read.
async function paletteSource(palette) {
  let bytes = null;
  if (palette.file) {
    try {
      bytes = new Uint8Array(await palette.file.arrayBuffer());
    } catch {
      bytes = undefined;
    }
  }
  return { palettePath: palette.palettePath, foundPath: palette.foundPath, bytes };
}

async function readCut(codec, { cut, palette }, options) {
  return describeCut(codec, await bytesOf(cut), await paletteSource(palette), options);
}

// The canvas of an image: every row when the whole image is within the
// page's limit, else only the rows that are there.
function canvasOf(width, height, pixels, colors) {
  const rows = pixels.length / width;
  const canvasRows = width * height <= MAX_SHOWN_PIXELS ? height : rows;
  return { rgba: indicesToRgba(pixels, width, rows, canvasRows, colors), canvasRows };
}

const handlers = {
  // What the list says of a file; with keep, also what the viewer shows.
  // rows (the rows of an earlier reading) and size (its width and height)
  // skip the check and read only the pixels, summary null.
  async read(codec, { cut, palette, keep = false, rows = null, size = null }) {
    const { summary, pixels, colors } = await readCut(codec, { cut, palette }, { keep, rows });
    const [width, height] = size ?? [summary.width, summary.height];
    if (!pixels) {
      return { result: { summary, colors, pixels: null } };
    }
    const { rgba, canvasRows } = canvasOf(width, height, pixels, colors);
    return {
      result: { summary, colors, pixels, rgba, canvasRows },
      transfer: [pixels.buffer, rgba],
    };
  },

  // The indexed PNG the converter writes, of the indices given.
  async png(codec, { pixels, width, height, colors }) {
    const png = indexedToPng(pixels, width, height, colors);
    return { result: { png }, transfer: [png.buffer] };
  },

  // The indexed PNG of a file, for a file that loads.
  async filePng(codec, args) {
    const { summary, pixels, colors } = await readCut(codec, args, { keep: true });
    if (summary.status !== FLT_OK) {
      return { result: { summary, png: null } };
    }
    if (!pixels) {
      throw new Error(`more than the ${MAX_SHOWN_PIXELS} pixels this page holds: not saved here`);
    }
    const png = indexedToPng(pixels, summary.width, summary.height, colors);
    return { result: { summary, png }, transfer: [png.buffer] };
  },

  // A PNG file as CUT + PAL, in the single-byte row form.
  async encode(codec, { png, path }) {
    const image = pngToIndexed(await bytesOf(png), codec);
    const cutPath = withExtension(path, '.CUT');
    const palPath = codec.paletteFileName(cutPath);
    if (palPath === null) {
      throw new Error("the path is too long for the filter's palette file");
    }
    const encoded = codec.encode(image.pixels, image.width, image.height);
    if (encoded.bytes === null) {
      const status = `${codec.statusText(encoded.status)} (status ${encoded.status})`;
      throw new Error(`the filter could not save it: ${status}`);
    }
    const pal = codec.writePalette(image.colors);
    return {
      result: { cutPath, palPath, cut: encoded.bytes, pal, width: image.width, height: image.height },
      transfer: [encoded.bytes.buffer, pal.buffer],
    };
  },
};

self.onmessage = async (event) => {
  if (event.data.module) {
    module = event.data.module;
    return;
  }
  const { seq, type, args } = event.data;
  try {
    const { result, transfer = [] } = await handlers[type](await currentCodec(), args);
    self.postMessage({ seq, result }, transfer);
  } catch (error) {
    self.postMessage({ seq, error: error?.message ?? String(error) });
  } finally {
    if (codec && codec.memorySize() > KEPT_MEMORY) {
      codec = null;
    }
  }
};
