// What the page says about one CUT file and its palette: the converter's
// lines and messages, from the format core's readings.
import {
  FLT_ERR_BAD_ROW,
  FLT_ERR_FORMAT,
  FLT_ERR_NO_MEMORY,
  FLT_OK,
} from './codec.js';
import { greyRamp } from './colors.js';

// The palette the filter attaches, and how the converter describes it.
// source: {palettePath, foundPath, bytes} with bytes null when no file is
// there (or it cannot be read).
export function readPaletteSource(codec, source) {
  const { palettePath, foundPath } = source;
  if (palettePath === null) {
    return {
      state: 'tooLong',
      attached: true,
      colors: codec.defaultPalette(),
      line: '- (path too long for the filter: the kernel\'s default palette is used)',
      warning: 'the palette path would be too long for the filter; the kernel\'s default palette was used',
    };
  }
  const foundAs = foundPath && foundPath !== palettePath ? `found as ${foundPath}` : '';
  if (source.bytes === null) {
    return {
      state: 'missing',
      attached: true,
      colors: codec.defaultPalette(),
      line: `${palettePath} (missing: the kernel's default palette is used)`,
      warning: `no palette file ${palettePath}; the kernel's default palette was used`,
    };
  }
  const read = codec.readPalette(source.bytes);
  if (read === null) {
    return {
      state: 'malformed',
      attached: false,
      colors: greyRamp(),
      line: `${palettePath} (malformed: no palette is attached, greyscale is written${foundAs ? `, ${foundAs}` : ''})`,
      warning: `the palette file ${foundPath} is malformed; wrote a greyscale palette`,
    };
  }
  return {
    state: 'found',
    attached: true,
    colors: read.colors,
    wholeEntries: read.wholeEntries,
    line: `${palettePath} (${foundAs || 'found'})`,
    warning: null,
  };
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

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// The checker's verdict as lines: the first fault with its place, or OK,
// then what else the walk found.
export function verdictLines(check) {
  const lines = [];
  if (check.clean) {
    lines.push('OK');
  } else if (check.headerFault) {
    lines.push(`at byte ${check.faultOffset}: ${check.faultText}`);
  } else {
    lines.push(`row ${check.faultRow} at byte ${check.faultOffset}: ${check.faultText}`);
  }
  if (check.rowFaultCount > 1) {
    lines.push(`${plural(check.rowFaultCount, 'row does', 'rows do')} not unpack`);
  }
  if (check.shortRows > 0) {
    lines.push(
      `${plural(check.shortRows, 'row is', 'rows are')} shorter than the width (the load repeats the end of the row before)`,
    );
  }
  if (check.singleEndings + check.doubleEndings > 0) {
    lines.push(
      `row endings: ${check.singleEndings} closed by a single byte, ${check.doubleEndings} by 00 00`,
    );
  }
  if (check.trailingBytes > 0) {
    lines.push(`${plural(check.trailingBytes, 'byte', 'bytes')} after the last row`);
  }
  return lines;
}

// Everything the page shows of one CUT file but its pixels.
export function describeCut(codec, cutBytes, paletteSource) {
  const { header, check, load } = codec.readCut(cutBytes);
  const palette = readPaletteSource(codec, paletteSource);
  let image;
  if (header === null) {
    image = 'no header';
  } else if (!header.valid) {
    image = `header says ${header.width} x ${header.height}`;
  } else {
    const unpacked = codec.imageBytes(header.width, header.height);
    image = `${header.width} x ${header.height}, 8 bits per pixel (${unpacked} bytes unpacked)`;
  }
  const loaded = load ?? { status: FLT_ERR_FORMAT, rows: 0, pixels: null };
  const error = loadError(codec, loaded);
  const summary = {
    width: header?.valid ? header.width : 0,
    height: header?.valid ? header.height : 0,
    image,
    palette: { state: palette.state, line: palette.line, wholeEntries: palette.wholeEntries },
    status: loaded.status,
    rows: loaded.rows,
    error,
    // Only a finished image has a palette worth warning about.
    warning: error === null ? palette.warning : null,
    verdict: verdictLines(check),
    clean: check.clean,
    rowFaults: check.rowFaults.map((f) => `row ${f.row} at byte ${f.offset}: ${f.text}`),
    rowFaultCount: check.rowFaultCount,
  };
  return { summary, pixels: loaded.pixels, colors: palette.colors };
}
