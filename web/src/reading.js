// What the page says about one CUT file and its palette file, in the words
// of the native converter (cutconv info, decode and check), from the format
// core's readings. Where cutconv names one of its options, the page says
// "cutconv --option".
import { FLT_ERR_BAD_ROW, FLT_ERR_FORMAT, FLT_ERR_NO_MEMORY, FLT_OK, MAX_SHOWN_PIXELS } from './codec.js';
import { greyRamp } from './colors.js';

function join(a, b) {
  if (!a) {
    return b;
  }
  return b ? `${a}, ${b}` : a;
}

// The palette file as the filter finds it: {state ('tooLong', 'missing',
// 'unreadable' or 'read'), expectedPath, path, openError, size, inspection}.
// source: {palettePath, foundPath, bytes}, bytes null when nothing is there
// and undefined when it could not be read.
function companion(codec, source) {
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
  return {
    state: 'read',
    expectedPath: palettePath,
    path: foundPath,
    size: bytes.length,
    inspection: codec.inspectPalette(bytes),
  };
}

function isCut(palette) {
  return palette.state === 'read' && palette.inspection.kind === 'CUT';
}

// What the filter does with the palette file (cutconv info's palette line).
function paletteState(palette) {
  const foundAs = palette.path && palette.path !== palette.expectedPath ? `found as ${palette.path}` : '';
  switch (palette.state) {
    case 'tooLong':
      return "path too long for the filter: the kernel's default palette is used";
    case 'missing':
      return "missing: the kernel's default palette is used";
    case 'unreadable':
      return join(foundAs, `${palette.openError}: the kernel's default palette is used`);
    default:
      break;
  }
  const { kind, colours, limit, scaleFrom } = palette.inspection;
  if (kind === 'JASC' || kind === 'RIFF') {
    return join(
      foundAs,
      `a ${kind} palette, not a CUT palette: no palette is attached, greyscale is written (cutconv --palette uses it)`,
    );
  }
  if (kind !== 'CUT') {
    return join(foundAs, 'malformed: no palette is attached, greyscale is written');
  }
  let state = foundAs || 'found';
  if (colours < 256) {
    state = join(state, `holds ${colours} of 256 colours; the rest are black`);
  }
  if (limit !== 255 && limit !== 0) {
    const scaled = scaleFrom !== 255;
    state = join(
      state,
      `maximum ${limit}${scaled ? ': decode scales the colours to 0..255' : ', exceeded: colours kept as they stand'}`,
    );
  }
  return state;
}

// The palette file's fault for an archive (cutconv check), or ''.
function paletteFault(codec, palette) {
  switch (palette.state) {
    case 'tooLong':
      return 'palette: the palette path would be too long for the filter';
    case 'missing':
      return `palette ${palette.expectedPath}: missing`;
    case 'unreadable':
      return `palette ${palette.path}: ${palette.openError}`;
    default:
      break;
  }
  const name = `palette ${palette.path}: `;
  const { kind, colours } = palette.inspection;
  if (kind === 'JASC' || kind === 'RIFF') {
    return `${name}a ${kind} palette, not a CUT palette`;
  }
  if (kind !== 'CUT') {
    const problem =
      palette.size < 40
        ? 'it is shorter than the 40-byte header of a CUT palette'
        : 'it has no CUT palette header ("AH" and file kind 10)';
    return `${name}not a CUT palette: ${problem}`;
  }
  if (colours < 256) {
    return `${name}${palette.size} bytes of ${codec.paletteBytesForAllEntries()}: holds ${colours} of 256 colours`;
  }
  return '';
}

// The colours a decode writes, and its warnings about them (cutconv decode).
function decodeColours(codec, palette) {
  if (isCut(palette)) {
    const { colours, limit, withinLimit, scaleFrom, colors } = palette.inspection;
    const warnings = [];
    if (colours < 256) {
      warnings.push(
        `${palette.path} holds ${colours} of 256 colours (${palette.size} bytes of ${codec.paletteBytesForAllEntries()}); the rest are black`,
      );
    }
    if (limit < 255 && limit !== 0) {
      if (!withinLimit) {
        warnings.push(`${palette.path} states a maximum of ${limit} per channel, but some colours exceed it; kept as they stand`);
      } else if (scaleFrom !== 255) {
        warnings.push(
          `${palette.path} states a maximum of ${limit} per channel; colours scaled to 0..255 (cutconv --raw-palette keeps them)`,
        );
      }
    }
    return { colors, warnings };
  }
  // No usable palette file: the kernel's default palette when there is none
  // to read, a grey ramp when the filter attaches none.
  const attachesDefault = palette.state !== 'read';
  let reason;
  if (palette.state === 'tooLong') {
    reason = 'the palette path would be too long for the filter';
  } else if (palette.state === 'missing') {
    reason = `no palette file ${palette.expectedPath}`;
  } else if (palette.state === 'unreadable') {
    reason = `the palette file ${palette.path} ${palette.openError}`;
  } else if (palette.inspection.kind === 'JASC' || palette.inspection.kind === 'RIFF') {
    reason = `${palette.path} is a ${palette.inspection.kind} palette, not a CUT palette (cutconv --palette ${palette.path} uses its colours)`;
  } else {
    reason = `the palette file ${palette.path} is malformed`;
  }
  const used = attachesDefault ? "the kernel's default palette" : 'a greyscale palette';
  return {
    colors: attachesDefault ? codec.defaultPalette() : greyRamp(),
    warnings: [`${reason}; ${used} was used`],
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

function faultPlace(check) {
  if (check.clean) {
    return '';
  }
  if (check.headerFault) {
    return check.faultText;
  }
  return `row ${check.faultRow} at byte ${check.faultOffset}: ${check.faultText}`;
}

// The one line cutconv check prints for the file (after "FILE: ").
function checkLine(codec, check, palette) {
  const fault = faultPlace(check) || paletteFault(codec, palette);
  if (fault) {
    return check.rowFaultCount > 1 ? `${fault} (${check.rowFaultCount} bad rows)` : fault;
  }
  let text =
    `${check.width} x ${check.height}, rows closed by the single byte ${check.singleEndings}, ` +
    `by 00 00 ${check.doubleEndings}`;
  if (check.shortRows !== 0) {
    text += `, ${check.shortRows} rows short of the width`;
  }
  if (check.trailingBytes !== 0) {
    text += `, ${check.trailingBytes} bytes after the image`;
  }
  const { kind, colours, limit, withinLimit } = palette.inspection;
  text += `; palette ${palette.path} (${kind}, ${colours} colours`;
  if (limit !== 255) {
    text += `, maximum ${limit}${withinLimit ? '' : ' exceeded by some colours'}`;
  }
  return `OK: ${text})`;
}

// Everything the page shows of one CUT file, and its pixels when keep is
// set (options as for codec.readCut). With rows given, only the pixels and
// colours are read: summary is then null.
export function describeCut(codec, cutBytes, paletteSource, options = {}) {
  const { header, check, load } = codec.readCut(cutBytes, options);
  const palette = companion(codec, paletteSource);
  const colours = decodeColours(codec, palette);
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
  if (check === null) {
    return { summary: null, pixels: loaded.pixels, colors: colours.colors };
  }
  const error = loadError(codec, loaded);
  const line = `${palette.expectedPath ?? '-'} (${paletteState(palette)})`;
  const summary = {
    width: header?.valid ? header.width : 0,
    height: header?.valid ? header.height : 0,
    image,
    palette: { state: isCut(palette) ? 'found' : palette.state === 'read' ? 'malformed' : palette.state, line },
    status: loaded.status,
    rows: loaded.rows,
    error,
    // Only a finished image has colours worth warning about.
    warnings: error === null ? colours.warnings : [],
    check: checkLine(codec, check, palette),
    clean: check.clean,
    rowFaults: check.rowFaults.map((f) => `row ${f.row} at byte ${f.offset}: ${f.text}`),
    rowFaultCount: check.rowFaultCount,
    // The rows are read, but too many pixels for the page to show.
    tooLarge: Boolean(header?.valid) && header.width * loaded.rows > MAX_SHOWN_PIXELS,
  };
  return { summary, pixels: loaded.pixels, colors: colours.colors };
}
