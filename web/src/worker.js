// The page's worker: reads, checks, decodes and encodes files off the main
// thread. Each message is {seq, type, args}; each answer {seq, result} or
// {seq, error}.
import { FLT_OK, loadCodec } from './codec.js';
import { indicesToRgba } from './colors.js';
import { withExtension } from './files.js';
import { indexedToPng, pngToIndexed } from './png.js';
import { describeCut } from './reading.js';

const codecReady = loadCodec();

async function bytesOf(file) {
  return new Uint8Array(await file.arrayBuffer());
}

// The palette file's bytes: null when there is none, undefined when it
// cannot be read.
async function paletteSource(palette) {
  let bytes = null;
  if (palette.file) {
    try {
      bytes = await bytesOf(palette.file);
    } catch {
      bytes = undefined;
    }
  }
  return { palettePath: palette.palettePath, foundPath: palette.foundPath, bytes };
}

async function readCut(codec, { cut, palette }) {
  return describeCut(codec, await bytesOf(cut), await paletteSource(palette));
}

const handlers = {
  async describe(codec, args) {
    return { result: (await readCut(codec, args)).summary };
  },

  async view(codec, args) {
    const { summary, pixels, colors } = await readCut(codec, args);
    const rgba = pixels ? indicesToRgba(pixels, summary.width, summary.rows, colors) : null;
    return { result: { summary, rgba, colors }, transfer: rgba ? [rgba] : [] };
  },

  // The indexed PNG the converter writes, for a file that loads.
  async png(codec, args) {
    const { summary, pixels, colors } = await readCut(codec, args);
    if (summary.status !== FLT_OK) {
      return { result: { summary, png: null } };
    }
    if (summary.tooLarge) {
      throw new Error('too large for this page: use cutconv decode');
    }
    const png = indexedToPng(pixels, summary.width, summary.height, colors);
    return { result: { summary, png }, transfer: [png.buffer] };
  },

  // A PNG file as CUT + PAL, in the single-byte row form.
  async encode(codec, { png, path }) {
    const image = pngToIndexed(await bytesOf(png), {
      width: codec.maxWidth,
      height: codec.maxHeight,
    });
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
  const { seq, type, args } = event.data;
  try {
    const codec = await codecReady;
    const { result, transfer = [] } = await handlers[type](codec, args);
    self.postMessage({ seq, result }, transfer);
  } catch (error) {
    self.postMessage({ seq, error: error?.message ?? String(error) });
  }
};
