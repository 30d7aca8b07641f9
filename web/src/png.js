// SPDX-License-Identifier: MIT
// PNG in and out, with the converter's rules for what a CUT file can hold:
// indexed PNGs of any depth keep their indices and palette, greyscale of up
// to 8 bits maps each level to the index of that level, and every other kind
// (16-bit grey, grey with a transparent level, grey + alpha, colour) of at
// most 256 opaque colours gets its colours numbered in order of first use.
// The rules for what a CUT file holds and the words for what it cannot are
// the format core's, from the module (codec).
import { decode, encode } from 'fast-png';
import { greyRamp } from './colors.js';

const GREY = 0;
const INDEXED = 3;

export class PngError extends Error {}

function readUint32(bytes, at) {
  return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
}

// The header chunk, which a PNG file holds first: {width, height, depth,
// colourType, interlaced}, or null when it is not there.
function readHeader(bytes) {
  const type = String.fromCharCode(...bytes.subarray(12, 16));
  if (bytes.length < 33 || type !== 'IHDR') {
    return null;
  }
  return {
    width: readUint32(bytes, 16),
    height: readUint32(bytes, 20),
    depth: bytes[24],
    colourType: bytes[25],
    interlaced: bytes[28] !== 0,
  };
}

// Samples of fewer than 8 bits, one a byte: rows of packed samples start on
// a byte each.
function unpackSamples(data, width, height, depth) {
  if (depth === 8) {
    return data;
  }
  const out = new Uint8Array(width * height);
  const stride = Math.ceil((width * depth) / 8);
  const mask = (1 << depth) - 1;
  for (let y = 0; y < height; y += 1) {
    const row = y * stride;
    for (let x = 0; x < width; x += 1) {
      const bit = x * depth;
      const byte = data[row + (bit >> 3)];
      out[y * width + x] = (byte >> (8 - depth - (bit & 7))) & mask;
    }
  }
  return out;
}

// {width, height, pixels (indices), colors (768 bytes)} of a PNG file's
// bytes, or a PngError saying why a CUT file cannot hold it.
export function pngToIndexed(bytes, codec) {
  if (!codec.isPng(bytes)) {
    throw new PngError(codec.notPngText());
  }
  const header = readHeader(bytes);
  if (!header) {
    throw new PngError(codec.unreadablePngText('IHDR: missing'));
  }
  const { width, height, depth, colourType } = header;
  const sizeFault = codec.pngSizeFault(width, height);
  if (sizeFault) {
    throw new PngError(sizeFault);
  }
  // The decoder places the packed samples of an interlaced image of fewer
  // than 8 bits per pixel wrongly; refuse rather than guess.
  if (header.interlaced && depth < 8) {
    throw new PngError(
      'interlaced PNGs of fewer than 8 bits per sample are not read here; use cutconv encode',
    );
  }
  let png;
  try {
    png = decode(bytes);
  } catch (error) {
    throw new PngError(codec.unreadablePngText(error.message));
  }
  const hasTransparency = png.transparency !== undefined || (png.palette?.[0]?.length ?? 0) === 4;
  if (colourType === INDEXED) {
    return indexedImage(codec, png, width, height, depth);
  }
  if (colourType === GREY && depth <= 8 && !hasTransparency) {
    const levels = unpackSamples(png.data, width, height, depth);
    const scale = 255 / ((1 << depth) - 1);
    const pixels = depth === 8 ? levels : levels.map((v) => Math.round(v * scale));
    return { width, height, pixels, colors: greyRamp() };
  }
  return colourImage(codec, png, width, height, depth);
}

function indexedImage(codec, png, width, height, depth) {
  const pixels = unpackSamples(png.data, width, height, depth);
  const colors = new Uint8Array(768);
  const palette = png.palette ?? [];
  for (let i = 0; i < palette.length && i < 256; i += 1) {
    colors.set(palette[i].slice(0, 3), 3 * i);
  }
  // A palette entry made transparent cannot be stored.
  for (let i = 0; i < palette.length && i < 256; i += 1) {
    if (palette[i].length === 4 && palette[i][3] !== 255) {
      const at = pixels.indexOf(i);
      if (at >= 0) {
        throw new PngError(codec.pngPixelFault('notOpaque', at % width, Math.floor(at / width)));
      }
    }
  }
  return { width, height, pixels, colors };
}

// Red, green, blue and alpha of pixel i at the image's own depth, the
// transparent colour (tRNS) giving alpha 0.
function samplesOf(png, i, depth) {
  const { data, channels } = png;
  const top = depth === 16 ? 65535 : 255;
  const at = i * channels;
  let r;
  let g;
  let b;
  let a = top;
  if (channels <= 2) {
    r = g = b = data[at];
    if (channels === 2) {
      a = data[at + 1];
    } else if (png.transparency && data[at] === png.transparency[0]) {
      a = 0;
    }
  } else {
    [r, g, b] = [data[at], data[at + 1], data[at + 2]];
    if (channels === 4) {
      a = data[at + 3];
    } else if (
      png.transparency &&
      r === png.transparency[0] &&
      g === png.transparency[1] &&
      b === png.transparency[2]
    ) {
      a = 0;
    }
  }
  return [r, g, b, a];
}

// Grey of fewer than 8 bits with a transparent level: the levels scaled to 8
// bits, the transparent one with alpha 0.
function expandedGrey(png, width, height, depth) {
  const levels = unpackSamples(png.data, width, height, depth);
  const scale = 255 / ((1 << depth) - 1);
  const data = new Uint8Array(width * height * 2);
  for (let i = 0; i < levels.length; i += 1) {
    data[2 * i] = Math.round(levels[i] * scale);
    data[2 * i + 1] = png.transparency && levels[i] === png.transparency[0] ? 0 : 255;
  }
  return { data, channels: 2 };
}

function colourImage(codec, png, width, height, depth) {
  const maxColours = codec.maxColours();
  const source = depth < 8 ? expandedGrey(png, width, height, depth) : png;
  const sixteen = depth === 16;
  const pixels = new Uint8Array(width * height);
  const colors = new Uint8Array(768);
  const indices = new Map();
  for (let i = 0; i < width * height; i += 1) {
    const samples = samplesOf(source, i, sixteen ? 16 : 8);
    const x = i % width;
    const y = Math.floor(i / width);
    if (sixteen) {
      for (let c = 0; c < 4; c += 1) {
        // A CUT palette holds 8 bits per component; refuse what would change.
        if (!codec.sixteenBitSampleFits(samples[c])) {
          throw new PngError(codec.pngPixelFault('sixteenBit', x, y));
        }
        samples[c] /= 257;
      }
    }
    if (samples[3] !== 255) {
      throw new PngError(codec.pngPixelFault('notOpaque', x, y));
    }
    const rgb = (samples[0] << 16) | (samples[1] << 8) | samples[2];
    let index = indices.get(rgb);
    if (index === undefined) {
      if (indices.size === maxColours) {
        throw new PngError(codec.pngPixelFault('tooManyColours', x, y));
      }
      index = indices.size;
      indices.set(rgb, index);
      colors.set(samples.slice(0, 3), 3 * index);
    }
    pixels[i] = index;
  }
  return { width, height, pixels, colors };
}

// An indexed PNG of 8 bits per pixel with the 256 colours (768 bytes).
export function indexedToPng(pixels, width, height, colors) {
  const palette = [];
  for (let i = 0; i < 256; i += 1) {
    palette.push([colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]]);
  }
  return encode({ width, height, data: pixels, depth: 8, channels: 1, palette });
}
