// SPDX-License-Identifier: MIT
// What the page says about one CUT file and its palette file: the format
// core's own sentences (the check line, the palette line, fault and
// warnings, as cutconv info, decode and check print them), from the
// module, over the core's readings. Where cutconv names one of its options,
// the page says "cutconv --option".
import { FLT_ERR_BAD_ROW, FLT_ERR_FORMAT, FLT_ERR_NO_MEMORY, FLT_OK, MAX_SHOWN_PIXELS } from './codec.js';
import { greyRamp } from './colors.js';

// The palette file as the filter finds it, for the module: {state
// ('tooLong', 'missing', 'unreadable' or 'read'), expectedPath, path,
// openError, bytes}. source: {palettePath, foundPath, bytes}, bytes null when
// nothing is there and undefined when it could not be read.
function companion(source) {
  const { palettePath, foundPath, bytes } = source;
  if (palettePath === null) {
    return { state: 'tooLong', expectedPath: null, path: null };
  }
  if (!foundPath) {
    return { state: 'missing', expectedPath: palettePath, path: null };
  }
  if (!bytes) {
    return { state: 'unreadable', expectedPath: palettePath, path: foundPath, openError: 'cannot be read' };
  }
  return { state: 'read', expectedPath: palettePath, path: foundPath, bytes };
}

// The colours a decode writes: the file's, or what the filter leaves
// without them.
function decodeColours(codec, palette, texts) {
  if (texts.used) {
    return codec.inspectPalette(palette.bytes).colors;
  }
  return texts.fallback === 'default' ? codec.defaultPalette() : greyRamp();
}

// The converter's error for a load that did not finish, or null.
export function loadError(codec, load) {
  if (load.status === FLT_OK) {
    return null;
  }
  const status = `${codec.statusText(load.status)} (status ${load.status})`;
  if (load.status === FLT_ERR_BAD_ROW) {
    return `row ${load.rows}: ${status}`;
  }
  if (load.status === FLT_ERR_FORMAT && load.rows === 0) {
    return `refused by the filter: ${status}`;
  }
  if (load.status === FLT_ERR_NO_MEMORY) {
    return 'out of memory';
  }
  return `the filter could not load it: ${status}`;
}

// Everything the page shows of one CUT file, and its pixels when keep is
// set (options as for codec.readCut). With rows given, only the pixels and
// colours are read: summary is then null.
export function describeCut(codec, cutBytes, paletteSource, options = {}) {
  const { header, check, load } = codec.readCut(cutBytes, options);
  const palette = companion(paletteSource);
  const texts = codec.paletteTexts(palette, check);
  const colors = decodeColours(codec, palette, texts);
  const loaded = load ?? { status: FLT_ERR_FORMAT, rows: 0, pixels: null };
  if (check === null) {
    return { summary: null, pixels: loaded.pixels, colors };
  }
  let image;
  if (header === null) {
    image = 'no header';
  } else if (!header.valid) {
    image = `header says ${header.width} x ${header.height}`;
  } else {
    const unpacked = codec.imageBytes(header.width, header.height);
    image = `${header.width} x ${header.height}, 8 bits per pixel (${unpacked} bytes unpacked)`;
  }
  const error = loadError(codec, loaded);
  const line = `${palette.expectedPath ?? '-'} (${texts.line})`;
  const summary = {
    width: header?.valid ? header.width : 0,
    height: header?.valid ? header.height : 0,
    image,
    palette: { state: texts.used ? 'found' : palette.state === 'read' ? 'malformed' : palette.state, line },
    status: loaded.status,
    rows: loaded.rows,
    error,
    // Only a finished image has colours worth warning about.
    warnings: error === null ? texts.warnings : [],
    check: texts.checkLine,
    clean: check.clean,
    rowFaults: check.rowFaults.map((f) => f.text),
    rowFaultCount: check.rowFaultCount,
    // The rows are read, but too many pixels for the page to show.
    tooLarge: Boolean(header?.valid) && header.width * loaded.rows > MAX_SHOWN_PIXELS,
  };
  return { summary, pixels: loaded.pixels, colors };
}
