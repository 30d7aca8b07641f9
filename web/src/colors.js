// SPDX-License-Identifier: MIT
// Palettes as 768 bytes (red, green, blue for each of 256 indices).

// Index i is the grey level i.
export function greyRamp() {
  const colors = new Uint8Array(768);
  for (let i = 0; i < 256; i += 1) {
    colors.fill(i, 3 * i, 3 * i + 3);
  }
  return colors;
}

// RGBA pixels of `height` rows of which the first `rows` are given as
// indices (width * rows of them); the rest stay clear.
export function indicesToRgba(pixels, width, rows, height, colors) {
  const lookup = new Uint32Array(256);
  const probe = new Uint8Array(new Uint32Array([0x11223344]).buffer);
  const littleEndian = probe[0] === 0x44;
  for (let i = 0; i < 256; i += 1) {
    const [r, g, b] = [colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]];
    lookup[i] = littleEndian
      ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0
      : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
  }
  const out = new Uint32Array(width * height);
  const end = width * rows;
  for (let i = 0; i < end; i += 1) {
    out[i] = lookup[pixels[i]];
  }
  return out.buffer;
}
