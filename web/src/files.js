// SPDX-License-Identifier: MIT
// The set of files the page was given, by path, and how each CUT file finds
// its palette among them: the filter's path rule (from the format core) names
// the palette file, and the name is looked up as the kernel looks it up on a
// case-sensitive file system: the name itself, or else the one the format
// core chooses among the names of the same folder (chooseCaseVariant).

const utf8 = new TextEncoder();

// Byte order of the UTF-8 names, as the kernel compares them.
export function compareNames(a, b) {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i += 1) {
    if (x[i] !== y[i]) {
      return x[i] - y[i];
    }
  }
  return x.length - y.length;
}

function splitPath(path) {
  const slash = path.lastIndexOf('/');
  return [path.slice(0, slash + 1), path.slice(slash + 1)];
}

// The extension as the converter's folder walk sees it, in lower case.
function extension(path) {
  const name = splitPath(path)[1];
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot).toLowerCase() : '';
}

export function isCutPath(path) {
  return extension(path) === '.cut';
}

export function isPngPath(path) {
  return extension(path) === '.png';
}

// path with its extension replaced, as the converter names its outputs (a
// leading dot names a hidden file rather than starting an extension).
export function withExtension(path, ext) {
  const baseStart = path.lastIndexOf('/') + 1;
  const dot = path.lastIndexOf('.');
  return dot > baseStart ? path.slice(0, dot) + ext : path + ext;
}

export class FileSet {
  constructor() {
    this.byPath = new Map();
    this.byFolder = new Map(); // folder -> a name in lower case -> names
  }

  get size() {
    return this.byPath.size;
  }

  add(path, file) {
    if (!this.byPath.has(path)) {
      const [folder, name] = splitPath(path);
      if (!this.byFolder.has(folder)) {
        this.byFolder.set(folder, new Map());
      }
      const names = this.byFolder.get(folder);
      const key = name.toLowerCase();
      if (!names.has(key)) {
        names.set(key, []);
      }
      names.get(key).push(name);
    }
    this.byPath.set(path, file);
  }

  get(path) {
    return this.byPath.get(path);
  }

  paths() {
    return [...this.byPath.keys()];
  }

  // The path an open for reading reaches, or null. Names that differ in
  // ASCII letter case only are equal in lower case (as are some others):
  // only those go to the core, which chooses.
  resolve(codec, path) {
    if (this.byPath.has(path)) {
      return path;
    }
    const [folder, name] = splitPath(path);
    const names = this.byFolder.get(folder)?.get(name.toLowerCase()) ?? [];
    const chosen = names.length > 0 ? codec.chooseCaseVariant(name, names) : -1;
    return chosen >= 0 ? folder + names[chosen] : null;
  }
}

// Where the palette of the CUT file at path comes from: {palettePath (null
// when the path rule refuses it), foundPath (null when none is there)}.
export function findPalette(codec, files, path) {
  const palettePath = codec.paletteFileName(path);
  if (palettePath === null) {
    return { palettePath: null, foundPath: null };
  }
  return { palettePath, foundPath: files.resolve(codec, palettePath) };
}
