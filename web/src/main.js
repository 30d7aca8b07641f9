// SPDX-License-Identifier: MIT
// The page: files in (picked, dropped or pasted, with their folders), a list
// of the CUT images with their palettes and verdicts, one image on screen
// with its palette, and PNG, ZIP, CUT and PAL files out. Reading and
// converting run in workers (pool.js); this thread only pairs names and
// draws.
import { Zip, ZipPassThrough } from 'fflate';
import { MAX_SHOWN_PIXELS, loadCodec } from './codec.js';
import {
  FileSet,
  compareNames,
  findPalette,
  isCutPath,
  isPngPath,
  withExtension,
} from './files.js';
import { compileModule } from './module.js';
import { Cancelled, WorkerPool } from './pool.js';

const $ = (id) => document.getElementById(id);

const ZOOMS = [0.0625, 0.125, 0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32];
// Largest side of the zoomed canvas, in CSS pixels.
const ZOOM_LIMIT = 32768;
// A mouse wheel's notch; smaller steps (a touchpad's) add up to one.
const WHEEL_STEP = 100;
const MAX_PIXELS_TEXT = MAX_SHOWN_PIXELS.toLocaleString('en');

const state = {
  module: null,
  codec: null,
  pool: null,
  files: new FileSet(),
  items: new Map(), // CUT path -> item
  order: [], // CUT paths in byte order
  conversions: new Map(), // PNG path -> conversion
  made: new Map(), // path of a CUT or PAL file the page made -> its PNG's path
  selected: null,
  // {path, width, height, rows, pixels, colors, zoom, png}: the image on
  // screen, its indices (width * rows) and the PNG made of them.
  view: null,
  jobs: { total: 0, done: 0 },
  // Bumped by Clear: work begun before it is dropped when it ends.
  generation: 0,
  pasted: 0,
};

function setBusy(busy) {
  document.body.dataset.busy = busy ? '1' : '0';
}

// The live region: what the page is doing, what it did, what went wrong.
function say(text) {
  $('status').textContent = text;
}

function formatSize(bytes) {
  if (bytes < 1024) {
    return `${bytes} bytes`;
  }
  if (bytes < 1024 * 1024) {
    return `${(bytes / 1024).toFixed(1)} KB`;
  }
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// --- progress ---------------------------------------------------------------

function jobStarted(count = 1) {
  state.jobs.total += count;
  showProgress();
}

function jobDone() {
  state.jobs.done += 1;
  showProgress();
}

function showProgress() {
  const { total, done } = state.jobs;
  const box = $('progress-box');
  if (done >= total) {
    const finished = total > 0;
    state.jobs = { total: 0, done: 0 };
    box.hidden = true;
    setBusy(false);
    showListSummary();
    if (finished) {
      say(listSummaryText() || 'Done.');
    }
    return;
  }
  setBusy(true);
  box.hidden = false;
  $('progress').max = total;
  $('progress').value = done;
  say(`Reading ${done} of ${total} CUT and PNG files (${state.files.size} files opened)`);
}

// --- files in ---------------------------------------------------------------

async function readDirectory(entry) {
  const reader = entry.createReader();
  const entries = [];
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) {
      return entries;
    }
    entries.push(...batch);
  }
}

async function filesOfEntry(entry, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ path: entry.fullPath.replace(/^\//, ''), file });
  } else if (entry.isDirectory) {
    for (const child of await readDirectory(entry)) {
      await filesOfEntry(child, out);
    }
  }
}

async function droppedFiles(dataTransfer) {
  const entries = [...dataTransfer.items]
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry?.())
    .filter(Boolean);
  if (entries.length === 0) {
    return [...dataTransfer.files].map((file) => ({ path: file.name, file }));
  }
  const out = [];
  for (const entry of entries) {
    await filesOfEntry(entry, out);
  }
  return out;
}

// Files pasted from the clipboard: copied files by their names; an image
// copied from a page or a screenshot (a PNG the browser names image.png)
// as pasted-N.png.
function pastedFiles(clipboard) {
  return [...(clipboard?.files ?? [])].map((file) => {
    const named = file.name && file.name !== 'image.png';
    if (named || file.type !== 'image/png') {
      return { path: file.name, file };
    }
    state.pasted += 1;
    return { path: `pasted-${state.pasted}.png`, file };
  });
}

function pickedFiles(input) {
  return [...input.files].map((file) => ({ path: file.webkitRelativePath || file.name, file }));
}

// Adds files to the set; every CUT file whose palette pairing changed is read
// again, every new PNG file is converted. An opened file takes the place of
// a converted one of the same path, and the conversion says so.
function addFiles(entries) {
  if (entries.length === 0) {
    return;
  }
  const pngs = [];
  for (const { path, file } of entries) {
    const from = state.made.get(path);
    if (from !== undefined) {
      const conversion = state.conversions.get(from);
      if (conversion?.result) {
        const made = state.items.get(conversion.result.cutPath);
        if (made) {
          made.converted = null;
        }
        conversion.result = null;
        conversion.error = `its ${path} was replaced by the file of that name opened after it`;
      }
      state.made.delete(path);
    }
    state.files.add(path, file);
    if (isPngPath(path)) {
      pngs.push({ path, file });
    }
  }
  refreshPairs();
  for (const png of pngs) {
    convertPng(png);
  }
  renderConversions();
  $('clear').disabled = false;
}

function pairingOf(path) {
  const { palettePath, foundPath } = findPalette(state.codec, state.files, path);
  return { palettePath, foundPath, file: foundPath ? state.files.get(foundPath) : null };
}

function refreshPairs() {
  const changed = [];
  for (const path of state.files.paths()) {
    if (!isCutPath(path)) {
      continue;
    }
    const cut = state.files.get(path);
    const palette = pairingOf(path);
    const item = state.items.get(path);
    if (item && item.cut === cut && item.palette.file === palette.file) {
      continue;
    }
    if (item) {
      item.cut = cut;
      item.palette = palette;
      item.summary = null;
      renderItem(item);
    } else {
      addItem({ path, cut, palette, summary: null, converted: null });
    }
    changed.push(path);
  }
  changed.sort(compareNames);
  jobStarted(changed.length);
  for (const path of changed) {
    describe(state.items.get(path));
  }
  if (!state.selected && state.order.length > 0) {
    select(state.order[0]);
  } else if (changed.includes(state.selected)) {
    select(state.selected);
  }
}

function sameSource(item, { cut, palette }) {
  return item.cut === cut && item.palette.file === palette.file;
}

// Reads a file for the list. The job waits in the queue; when the file is
// selected before it starts, the same job reads its pixels too (select).
async function describe(item) {
  const { cut, palette } = item;
  const generation = state.generation;
  const job = state.pool.submit('read', { cut, palette });
  item.reading = job;
  let result;
  try {
    result = await job.promise;
  } catch (error) {
    if (error instanceof Cancelled || generation !== state.generation) {
      return;
    }
    result = { summary: { error: error.message, failed: true } };
  }
  if (generation !== state.generation) {
    return;
  }
  if (item.reading === job) {
    item.reading = null;
  }
  if (sameSource(item, { cut, palette })) {
    item.summary = result.summary;
    renderItem(item);
  }
  jobDone();
}

async function convertPng({ path, file }) {
  const generation = state.generation;
  jobStarted();
  const conversion = { path, converting: true };
  state.conversions.set(path, conversion);
  renderConversions();
  try {
    const result = await state.pool.run('encode', { png: file, path });
    if (generation !== state.generation) {
      return;
    }
    // An output never takes the place of a file opened, or made from
    // another PNG file: the conversion is refused, as cutconv encode
    // refuses to write over a file.
    const clash = [result.cutPath, result.palPath].find(
      (p) => state.files.get(p) && state.made.get(p) !== path,
    );
    if (clash) {
      throw new Error(`not converted: ${clash} is already open, and the page keeps it`);
    }
    const cutFile = new File([result.cut], baseName(result.cutPath));
    const palFile = new File([result.pal], baseName(result.palPath));
    conversion.result = result;
    state.made.set(result.cutPath, path);
    state.made.set(result.palPath, path);
    state.files.add(result.cutPath, cutFile);
    state.files.add(result.palPath, palFile);
    refreshPairs();
    const made = state.items.get(result.cutPath);
    made.converted = { from: path, cut: result.cut, pal: result.pal, palPath: result.palPath };
    renderItem(made);
    if (state.selected === result.cutPath) {
      showViewActions();
    }
  } catch (error) {
    if (error instanceof Cancelled || generation !== state.generation) {
      return;
    }
    conversion.error = error.message;
  }
  conversion.converting = false;
  renderConversions();
  jobDone();
}

// --- the list ---------------------------------------------------------------

function addItem(item) {
  state.items.set(item.path, item);
  const li = document.createElement('li');
  li.dataset.path = item.path;
  li.setAttribute('role', 'option');
  li.setAttribute('aria-selected', 'false');
  li.tabIndex = state.order.length === 0 ? 0 : -1;
  li.addEventListener('click', () => select(item.path));
  item.li = li;
  // Byte order, as the converter walks a folder.
  let low = 0;
  let high = state.order.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (compareNames(state.order[middle], item.path) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  $('list').insertBefore(li, $('list').children[low] ?? null);
  state.order.splice(low, 0, item.path);
  renderItem(item);
}

// The arrow keys, Home and End move in the list (one Tab stop for it all).
function listKey(event) {
  const steps = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 };
  const at = state.order.indexOf(state.selected);
  let next = null;
  if (event.key in steps) {
    next = Math.max(0, Math.min(state.order.length - 1, at + steps[event.key]));
  } else if (event.key === 'Home') {
    next = 0;
  } else if (event.key === 'End') {
    next = state.order.length - 1;
  } else if (event.key === 'Enter' || event.key === ' ') {
    next = Math.max(at, 0);
  }
  if (next === null || state.order.length === 0) {
    return;
  }
  event.preventDefault();
  const path = state.order[next];
  if (path !== state.selected || event.key === 'Enter' || event.key === ' ') {
    select(path);
  }
  state.items.get(path).li.focus();
}

const PALETTE_SHORT = {
  found: 'palette found',
  missing: 'no palette: default colours',
  malformed: 'palette malformed: grey',
  tooLong: 'palette path too long: default colours',
  unreadable: 'palette unreadable: default colours',
};

function renderItem(item) {
  const { li, summary } = item;
  li.replaceChildren();
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = item.path;
  const details = document.createElement('span');
  details.className = 'details';
  if (!summary) {
    details.textContent = 'reading…';
    li.className = 'pending';
  } else if (summary.failed) {
    details.textContent = summary.error;
    li.className = 'bad';
    delete li.dataset.palette;
  } else {
    const parts = [];
    if (summary.width) {
      parts.push(`${summary.width} × ${summary.height}`);
    }
    parts.push(PALETTE_SHORT[summary.palette.state]);
    parts.push(summary.clean ? 'OK' : 'damaged');
    if (item.converted) {
      parts.push(`made from ${item.converted.from}`);
    }
    details.textContent = parts.join(' · ');
    li.dataset.palette = summary.palette.state;
    li.className = summary.error ? 'bad' : summary.palette.state === 'found' ? 'good' : 'warn';
  }
  const selected = state.selected === item.path;
  li.classList.toggle('selected', selected);
  li.setAttribute('aria-selected', String(selected));
  li.append(name, details);
}

function listSummaryText() {
  const items = [...state.items.values()];
  if (items.length === 0) {
    return '';
  }
  const damaged = items.filter((i) => i.summary && !i.summary.clean).length;
  const noPalette = items.filter((i) => i.summary?.palette && i.summary.palette.state !== 'found').length;
  return (
    `${items.length} CUT ${items.length === 1 ? 'image' : 'images'}: ${damaged} damaged, ` +
    `${noPalette} without their palette`
  );
}

function showListSummary() {
  const items = [...state.items.values()];
  $('list-summary').textContent = listSummaryText();
  const loadable = items.filter((i) => i.summary && !i.summary.error).length;
  $('save-all').disabled = loadable === 0;
}

function renderConversions() {
  const box = $('conversions');
  box.replaceChildren();
  let made = 0;
  for (const item of state.conversions.values()) {
    const li = document.createElement('li');
    li.dataset.path = item.path;
    if (item.converting) {
      li.textContent = `${item.path}: converting…`;
    } else if (item.error) {
      li.className = 'bad';
      li.textContent = `${item.path}: ${item.error}`;
    } else if (item.result) {
      const { cutPath, palPath, width, height, cut, pal } = item.result;
      li.className = 'good';
      li.textContent =
        `${item.path}: wrote ${cutPath} and ${palPath} (${width} x ${height}; ` +
        `${formatSize(cut.length)} and ${formatSize(pal.length)})`;
      made += 1;
    }
    box.append(li);
  }
  $('conversions-box').hidden = state.conversions.size === 0;
  $('save-converted').disabled = made === 0;
}

// --- one image on screen ------------------------------------------------------

// A term and its text; kind names the line for styling and for tests, state
// (good, warn, bad) colours it.
function line(term, text, kind, state = '') {
  const dt = document.createElement('dt');
  dt.textContent = term;
  const dd = document.createElement('dd');
  dd.textContent = text;
  dd.className = [kind, state].filter(Boolean).join(' ');
  return [dt, dd];
}

// Takes down whatever the viewer showed: the canvas gives its memory back.
function clearView() {
  const canvas = $('image');
  canvas.hidden = true;
  canvas.width = 0;
  canvas.height = 0;
  canvas.removeAttribute('aria-label');
  canvas.style.width = '';
  canvas.style.height = '';
  $('palette-box').hidden = true;
  $('swatches').replaceChildren();
  $('swatch-info').textContent = '';
  $('view-info').replaceChildren();
  $('pixel-info').textContent = '';
  $('zoom-level').textContent = '';
  state.view = null;
  showViewActions();
}

// Shows the file at path: its lines at once, its pixels when they come. A
// file read for the list but not yet started is read once, for both.
async function select(path) {
  const item = state.items.get(path);
  if (!item) {
    return;
  }
  const previous = state.selected && state.items.get(state.selected);
  state.selected = path;
  if (previous) {
    previous.li.classList.remove('selected');
    previous.li.setAttribute('aria-selected', 'false');
    previous.li.tabIndex = -1;
  }
  item.li.classList.add('selected');
  item.li.setAttribute('aria-selected', 'true');
  item.li.tabIndex = 0;
  const viewer = $('viewer');
  viewer.hidden = false;
  viewer.dataset.state = 'loading';
  viewer.dataset.path = path;
  $('view-name').textContent = path;
  clearView();
  const { cut, palette } = item;
  const generation = state.generation;
  let result;
  try {
    if (item.reading && state.pool.promote(item.reading, { keep: true })) {
      result = await item.reading.promise;
    } else {
      if (item.reading) {
        await item.reading.promise.catch(() => {});
      }
      if (item.summary?.failed) {
        throw new Error(item.summary.error);
      }
      const args = { cut, palette, keep: true };
      if (item.summary) {
        args.rows = item.summary.rows;
        args.size = [item.summary.width, item.summary.height];
      }
      result = await state.pool.run('read', args, { urgent: true });
      result.summary ??= item.summary;
    }
  } catch (error) {
    if (error instanceof Cancelled || generation !== state.generation) {
      return;
    }
    if (state.selected === path && sameSource(item, { cut, palette })) {
      // The list says it too: what it said before no longer holds.
      item.summary = { error: error.message, failed: true };
      renderItem(item);
      $('view-info').replaceChildren(...line('error', error.message, 'load', 'bad'));
      viewer.dataset.state = 'failed';
      say(`${path}: ${error.message}`);
    }
    return;
  }
  if (state.selected !== path || !sameSource(item, { cut, palette }) || generation !== state.generation) {
    return;
  }
  showImage(item, result);
}

function showImage(item, { summary, colors, pixels, rgba, canvasRows }) {
  const viewer = $('viewer');
  const info = $('view-info');
  const paletteFound = summary.palette.state === 'found';
  info.replaceChildren(
    ...line('image', summary.image, 'image'),
    ...line('palette', summary.palette.line, 'palette', paletteFound ? '' : 'warn'),
  );
  const loaded = summary.error ?? `all ${summary.height} rows`;
  info.append(...line('load', loaded, 'load', summary.error ? 'bad' : ''));
  if (summary.tooLarge) {
    const text = `more than the ${MAX_PIXELS_TEXT} pixels this page holds: not shown, not saved here`;
    info.append(...line('', text, 'too-large', 'warn'));
  }
  for (const warning of summary.warnings) {
    info.append(...line('', `warning: ${warning}`, 'warning', 'warn'));
  }
  const checked = summary.check.startsWith('OK') ? '' : 'bad';
  info.append(...line('check', summary.check, 'verdict', checked));
  if (summary.rowFaults.length > 1) {
    const more = summary.rowFaultCount - summary.rowFaults.length;
    const list = summary.rowFaults.join('\n') + (more > 0 ? `\n… and ${more} more` : '');
    info.append(...line('row faults', list, 'faults', 'bad'));
  }

  const canvas = $('image');
  if (pixels) {
    const { width, height } = summary;
    canvas.width = width;
    canvas.height = canvasRows;
    const image = new ImageData(new Uint8ClampedArray(rgba), width, canvasRows);
    canvas.getContext('2d').putImageData(image, 0, 0);
    canvas.hidden = false;
    const shown = canvasRows < height ? `, the first ${canvasRows} rows shown` : '';
    canvas.setAttribute('aria-label', `${item.path}: ${width} x ${height} pixels${shown}`);
    state.view = { path: item.path, width, height: canvasRows, rows: pixels.length / width, pixels, colors };
    setZoom(fitZoom());
  }
  showSwatches(colors);
  item.summary = summary;
  renderItem(item);
  showViewActions();
  viewer.dataset.state = 'ready';
  say(`${item.path}: ${summary.error ?? summary.image}`);
  preparePng();
}

// The PNG of the image on screen, made ahead so that its button tells its size.
async function preparePng() {
  const view = state.view;
  const item = state.items.get(state.selected);
  if (!view || !item || item.summary.error || view.rows !== item.summary.height) {
    return;
  }
  const { width, height, colors } = view;
  try {
    const { png } = await state.pool.run(
      'png',
      { pixels: view.pixels.slice(), width, height, colors },
      { urgent: true },
    );
    if (state.view === view) {
      view.png = png;
      showViewActions();
    }
  } catch (error) {
    if (!(error instanceof Cancelled) && state.view === view) {
      say(`${view.path}: the PNG could not be made: ${error.message}`);
    }
  }
}

function showViewActions() {
  const item = state.items.get(state.selected);
  const view = state.view;
  const png = view?.path === item?.path ? view?.png : null;
  const save = $('save-png');
  save.disabled = !png;
  save.textContent = png ? `Save PNG (${formatSize(png.length)})` : 'Save PNG';
  save.dataset.size = png ? String(png.length) : '';
  const converted = item?.converted;
  $('save-cut').hidden = !converted;
  $('save-pal').hidden = !converted;
  if (converted) {
    $('save-cut').textContent = `Save CUT (${formatSize(converted.cut.length)})`;
    $('save-cut').dataset.size = String(converted.cut.length);
    $('save-pal').textContent = `Save PAL (${formatSize(converted.pal.length)})`;
    $('save-pal').dataset.size = String(converted.pal.length);
  }
}

function hexOf(colors, i) {
  return `#${[...colors.subarray(3 * i, 3 * i + 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

function colourText(colors, i) {
  const [r, g, b] = colors.subarray(3 * i, 3 * i + 3);
  return `index ${i}: ${hexOf(colors, i)} (red ${r}, green ${g}, blue ${b})`;
}

// The 256 colours as a grid of 16 rows: one Tab stop, the arrow keys move
// in it, and each colour says its index and value.
function showSwatches(colors) {
  const grid = $('swatches');
  grid.replaceChildren();
  for (let row = 0; row < 16; row += 1) {
    const line = document.createElement('div');
    line.setAttribute('role', 'row');
    for (let column = 0; column < 16; column += 1) {
      const i = row * 16 + column;
      const cell = document.createElement('span');
      cell.setAttribute('role', 'gridcell');
      cell.dataset.index = String(i);
      cell.style.background = hexOf(colors, i);
      cell.title = colourText(colors, i);
      cell.setAttribute('aria-label', colourText(colors, i));
      cell.tabIndex = i === 0 ? 0 : -1;
      line.append(cell);
    }
    grid.append(line);
  }
  grid.colors = colors;
  $('palette-box').hidden = false;
}

function swatchKey(event) {
  const cell = event.target.closest('[data-index]');
  if (!cell) {
    return;
  }
  const i = Number(cell.dataset.index);
  const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 16, ArrowUp: -16 };
  let next = null;
  if (event.key in moves) {
    next = i + moves[event.key];
  } else if (event.key === 'Home') {
    next = i - (i % 16);
  } else if (event.key === 'End') {
    next = i - (i % 16) + 15;
  }
  if (next === null || next < 0 || next > 255) {
    return;
  }
  event.preventDefault();
  const target = $('swatches').querySelector(`[data-index="${next}"]`);
  cell.tabIndex = -1;
  target.tabIndex = 0;
  target.focus();
}

function swatchShown(event) {
  const cell = event.target.closest?.('[data-index]');
  if (cell) {
    $('swatch-info').textContent = colourText($('swatches').colors, Number(cell.dataset.index));
  }
}

function fitZoom() {
  const { width, height } = state.view;
  const stage = $('stage');
  const fit = Math.min(stage.clientWidth / width, stage.clientHeight / height);
  const fitting = ZOOMS.filter((z) => z <= fit);
  return fitting.length > 0 ? Math.min(fitting[fitting.length - 1], 8) : ZOOMS[0];
}

// Sets the zoom; the point (x, y) of the stage (its centre by default)
// stays over the same image pixel.
function setZoom(zoom, anchor = null) {
  if (!state.view) {
    return;
  }
  const { width, height } = state.view;
  const allowed = ZOOMS.filter((z) => Math.max(width, height) * z <= ZOOM_LIMIT);
  const chosen = allowed.includes(zoom) ? zoom : allowed[allowed.length - 1];
  const stage = $('stage');
  const old = state.view.zoom ?? chosen;
  const [ax, ay] = anchor ?? [stage.clientWidth / 2, stage.clientHeight / 2];
  const ix = (stage.scrollLeft + ax) / old;
  const iy = (stage.scrollTop + ay) / old;
  state.view.zoom = chosen;
  const canvas = $('image');
  canvas.style.width = `${width * chosen}px`;
  canvas.style.height = `${height * chosen}px`;
  stage.scrollLeft = ix * chosen - ax;
  stage.scrollTop = iy * chosen - ay;
  $('zoom-level').textContent = `${Math.round(chosen * 100)} %`;
}

function stepZoom(direction, anchor = null) {
  if (!state.view) {
    return;
  }
  const at = ZOOMS.indexOf(state.view.zoom);
  const next = ZOOMS[Math.max(0, Math.min(ZOOMS.length - 1, at + direction))];
  setZoom(next, anchor);
}

function showPixel(event) {
  const view = state.view;
  if (!view || !view.zoom) {
    return;
  }
  const x = Math.floor(event.offsetX / view.zoom);
  const y = Math.floor(event.offsetY / view.zoom);
  if (x < 0 || y < 0 || x >= view.width || y >= view.height) {
    $('pixel-info').textContent = '';
    return;
  }
  if (y >= view.rows) {
    $('pixel-info').textContent = `(${x}, ${y}): not delivered by the load`;
    return;
  }
  const index = view.pixels[y * view.width + x];
  $('pixel-info').textContent = `(${x}, ${y}): index ${index}, ${hexOf(view.colors, index)}`;
}

// The wheel zooms about the pointer (a touchpad's pinch comes as the wheel
// with Ctrl); a drag pans; two fingers pinch.
function stageGestures() {
  const stage = $('stage');
  let wheel = 0;
  stage.addEventListener(
    'wheel',
    (event) => {
      if (!state.view) {
        return;
      }
      event.preventDefault();
      const box = stage.getBoundingClientRect();
      const anchor = [event.clientX - box.left, event.clientY - box.top];
      const unit = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? WHEEL_STEP : 1;
      wheel += event.deltaY * unit * (event.ctrlKey ? 4 : 1);
      while (Math.abs(wheel) >= WHEEL_STEP) {
        stepZoom(wheel < 0 ? 1 : -1, anchor);
        wheel -= Math.sign(wheel) * WHEEL_STEP;
      }
    },
    { passive: false },
  );
  const pointers = new Map();
  let pinch = null;
  const distance = () => {
    const [a, b] = [...pointers.values()];
    return Math.hypot(a.x - b.x, a.y - b.y);
  };
  stage.addEventListener('pointerdown', (event) => {
    if (!state.view || (event.pointerType === 'mouse' && event.button !== 0)) {
      return;
    }
    stage.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, { x: event.clientX, y: event.clientY });
    pinch = pointers.size === 2 ? distance() : null;
    stage.classList.add('panning');
  });
  stage.addEventListener('pointermove', (event) => {
    const last = pointers.get(event.pointerId);
    if (!last) {
      return;
    }
    const now = { x: event.clientX, y: event.clientY };
    pointers.set(event.pointerId, now);
    if (pointers.size === 1) {
      stage.scrollLeft -= now.x - last.x;
      stage.scrollTop -= now.y - last.y;
    } else if (pointers.size === 2 && pinch) {
      const [a, b] = [...pointers.values()];
      const box = stage.getBoundingClientRect();
      const anchor = [(a.x + b.x) / 2 - box.left, (a.y + b.y) / 2 - box.top];
      const ratio = distance() / pinch;
      if (ratio > 1.25 || ratio < 0.8) {
        stepZoom(ratio > 1 ? 1 : -1, anchor);
        pinch = distance();
      }
    }
  });
  const up = (event) => {
    pointers.delete(event.pointerId);
    pinch = null;
    if (pointers.size === 0) {
      stage.classList.remove('panning');
    }
  };
  stage.addEventListener('pointerup', up);
  stage.addEventListener('pointercancel', up);
}

// --- files out ----------------------------------------------------------------

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The PNG made when the image was shown: the file is not read again.
function savePng() {
  const view = state.view;
  if (!view?.png || view.path !== state.selected) {
    say('There is no PNG to save: the image is not shown whole.');
    return;
  }
  const name = withExtension(baseName(view.path), '.png');
  download(view.png, name, 'image/png');
  say(`Saved ${name} (${formatSize(view.png.length)}).`);
}

function saveConvertedFile(which) {
  const item = state.items.get(state.selected);
  if (!item?.converted) {
    return;
  }
  if (which === 'cut') {
    download(item.converted.cut, baseName(item.path), 'application/octet-stream');
  } else {
    download(item.converted.pal, baseName(item.converted.palPath), 'application/octet-stream');
  }
}

// A ZIP file of entries {name, bytes}, stored (PNG and CUT are packed
// already).
function zipOf(entries) {
  const chunks = [];
  let failure = null;
  const zip = new Zip((error, chunk) => {
    if (error) {
      failure = error;
    } else {
      chunks.push(chunk);
    }
  });
  for (const { name, bytes } of entries) {
    const entry = new ZipPassThrough(name);
    zip.add(entry);
    entry.push(bytes, true);
  }
  zip.end();
  if (failure) {
    throw failure;
  }
  return new Blob(chunks);
}

function showReport(lines) {
  $('save-all-report').replaceChildren(
    ...lines.map((text, i) => {
      const li = document.createElement('li');
      li.textContent = text;
      li.className = i === 0 ? '' : 'bad';
      return li;
    }),
  );
  say(lines.length > 1 ? `${lines[0]}; ${lines.length - 1} not saved (listed below)` : lines[0]);
}

// Every image that loads, as an indexed PNG in one ZIP file, by its path;
// the ones that do not load are named in the report.
async function saveAll() {
  const paths = [...state.order];
  const entries = [];
  const failed = [];
  let done = 0;
  const generation = state.generation;
  setBusy(true);
  $('save-all').disabled = true;
  $('save-all-report').textContent = '';
  const box = $('progress-box');
  box.hidden = false;
  const report = () => {
    $('progress').max = paths.length;
    $('progress').value = done;
    say(`Writing ${done} of ${paths.length} PNG files`);
  };
  report();
  // A few ahead, so that every worker has work; entries in order.
  const ahead = paths.map(() => null);
  const start = (i) => {
    const item = state.items.get(paths[i]);
    ahead[i] = state.pool.run('filePng', { cut: item.cut, palette: item.palette });
    // Awaited in order below; a failure meanwhile is no unhandled one.
    ahead[i].catch(() => {});
  };
  const lookahead = 8;
  for (let i = 0; i < Math.min(lookahead, paths.length); i += 1) {
    start(i);
  }
  for (let i = 0; i < paths.length; i += 1) {
    if (i + lookahead < paths.length) {
      start(i + lookahead);
    }
    try {
      const { summary, png } = await ahead[i];
      if (png) {
        entries.push({ name: withExtension(paths[i], '.png'), bytes: png });
      } else {
        failed.push(`${paths[i]}: ${summary.error}`);
      }
    } catch (error) {
      if (error instanceof Cancelled || generation !== state.generation) {
        return;
      }
      failed.push(`${paths[i]}: ${error.message}`);
    }
    ahead[i] = null;
    done += 1;
    report();
  }
  if (entries.length > 0) {
    download(zipOf(entries), zipName(), 'application/zip');
  }
  box.hidden = true;
  $('save-all').disabled = false;
  showReport([`saved ${entries.length} of ${paths.length} images as PNG`, ...failed]);
  setBusy(false);
}

// Every PNG converted, its CUT and PAL files by their paths, in one ZIP file.
function saveConverted() {
  const entries = [];
  for (const conversion of state.conversions.values()) {
    if (conversion.result) {
      const { cutPath, palPath, cut, pal } = conversion.result;
      entries.push({ name: cutPath, bytes: cut }, { name: palPath, bytes: pal });
    }
  }
  if (entries.length === 0) {
    return;
  }
  const zip = zipOf(entries);
  download(zip, 'cut-pal.zip', 'application/zip');
  say(`Saved cut-pal.zip: ${entries.length / 2} images as CUT + PAL (${formatSize(zip.size)}).`);
}

function zipName() {
  const tops = new Set(state.order.map((p) => (p.includes('/') ? p.slice(0, p.indexOf('/')) : '')));
  const [top] = tops;
  return tops.size === 1 && top ? `${top}-png.zip` : 'cut-png.zip';
}

// Forgets every file and ends the workers, which gives back every byte they
// held; new ones start for what comes next.
function clearAll() {
  state.generation += 1;
  state.pool.close();
  state.pool = newPool();
  state.files = new FileSet();
  state.items.clear();
  state.conversions.clear();
  state.made.clear();
  state.order = [];
  state.selected = null;
  state.jobs = { total: 0, done: 0 };
  clearView();
  $('progress-box').hidden = true;
  $('list').replaceChildren();
  $('viewer').hidden = true;
  $('clear').disabled = true;
  $('save-all-report').replaceChildren();
  renderConversions();
  showListSummary();
  setBusy(false);
  say('Cleared.');
}

// --- set-up -------------------------------------------------------------------

function newPool() {
  const size = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
  return new WorkerPool(size, state.module);
}

// Keys that zoom, unless a modifier makes them the browser's own.
function zoomKey(event) {
  if (event.target instanceof HTMLInputElement || event.ctrlKey || event.metaKey || event.altKey) {
    return;
  }
  if (event.key === '+' || event.key === '=') {
    stepZoom(1);
  } else if (event.key === '-') {
    stepZoom(-1);
  }
}

// Offline use once the page has been loaded from a web server; from a plain
// folder there is nothing to install.
function installOffline() {
  if ('serviceWorker' in navigator && /^https?:$/.test(location.protocol)) {
    navigator.serviceWorker.register('sw.js').catch(() => {});
  }
}

async function start() {
  setBusy(true);
  state.module = await compileModule();
  state.codec = await loadCodec(state.module);
  state.pool = newPool();

  $('open-files').addEventListener('click', () => $('pick-files').click());
  $('open-folder').addEventListener('click', () => $('pick-folder').click());
  for (const id of ['pick-files', 'pick-folder']) {
    $(id).addEventListener('change', (event) => {
      addFiles(pickedFiles(event.target));
      event.target.value = '';
    });
  }
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.target === document.documentElement || event.relatedTarget === null) {
      document.body.classList.remove('dragging');
    }
  });
  document.addEventListener('drop', async (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    addFiles(await droppedFiles(event.dataTransfer));
  });
  document.addEventListener('paste', (event) => {
    const files = pastedFiles(event.clipboardData);
    if (files.length > 0) {
      event.preventDefault();
      addFiles(files);
    }
  });
  $('list').addEventListener('keydown', listKey);
  $('swatches').addEventListener('keydown', swatchKey);
  $('swatches').addEventListener('focusin', swatchShown);
  $('swatches').addEventListener('pointerover', swatchShown);
  $('save-all').addEventListener('click', saveAll);
  $('save-converted').addEventListener('click', saveConverted);
  $('clear').addEventListener('click', clearAll);
  $('save-png').addEventListener('click', savePng);
  $('save-cut').addEventListener('click', () => saveConvertedFile('cut'));
  $('save-pal').addEventListener('click', () => saveConvertedFile('pal'));
  $('zoom-in').addEventListener('click', () => stepZoom(1));
  $('zoom-out').addEventListener('click', () => stepZoom(-1));
  $('zoom-one').addEventListener('click', () => setZoom(1));
  $('zoom-fit').addEventListener('click', () => setZoom(fitZoom()));
  $('image').addEventListener('mousemove', showPixel);
  stageGestures();
  document.addEventListener('keydown', zoomKey);
  installOffline();
  setBusy(false);
  document.body.dataset.ready = '1';
}

start().catch((error) => {
  document.body.dataset.ready = 'failed';
  say(`The page cannot start: ${error.message}`);
});
