// The page: files in (picked, or dropped with their folders), a list of the
// CUT images with their palettes and verdicts, one image on screen with its
// palette, and PNG, ZIP, CUT and PAL files out. Reading and converting run in
// workers (pool.js); this thread only pairs names and draws.
import { Zip, ZipPassThrough } from 'fflate';
import { loadCodec } from './codec.js';
import {
  FileSet,
  compareNames,
  findPalette,
  isCutPath,
  isPngPath,
  withExtension,
} from './files.js';
import { WorkerPool } from './pool.js';

const $ = (id) => document.getElementById(id);

const ZOOMS = [0.0625, 0.125, 0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32];
// Largest side of the zoomed canvas, in CSS pixels.
const ZOOM_LIMIT = 32768;

const state = {
  codec: null,
  pool: null,
  files: new FileSet(),
  items: new Map(), // CUT path -> item
  order: [], // CUT paths in byte order
  selected: null,
  view: null, // {path, width, height, pixels, colors, zoom}
  jobs: { total: 0, done: 0 },
};

function setBusy(busy) {
  document.body.dataset.busy = busy ? '1' : '0';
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
    state.jobs = { total: 0, done: 0 };
    box.hidden = true;
    setBusy(false);
    showListSummary();
    return;
  }
  setBusy(true);
  box.hidden = false;
  $('progress').max = total;
  $('progress').value = done;
  $('progress-text').textContent = `Reading ${done} of ${total} files`;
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

function pickedFiles(input) {
  return [...input.files].map((file) => ({ path: file.webkitRelativePath || file.name, file }));
}

// Adds files to the set; every CUT file whose palette pairing changed is read
// again, every new PNG file is converted.
function addFiles(entries) {
  if (entries.length === 0) {
    return;
  }
  const pngs = [];
  for (const { path, file } of entries) {
    state.files.add(path, file);
    if (isPngPath(path)) {
      pngs.push({ path, file });
    }
  }
  refreshPairs();
  for (const png of pngs) {
    convertPng(png);
  }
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
      item.viewSummary = null;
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

async function describe(item) {
  const { cut, palette } = item;
  try {
    const summary = await state.pool.run('describe', { cut, palette });
    if (item.cut === cut && item.palette.file === palette.file) {
      item.summary = summary;
    }
  } catch (error) {
    item.summary = { error: error.message, failed: true };
  }
  renderItem(item);
  jobDone();
}

async function convertPng({ path, file }) {
  jobStarted();
  const item = { path, converting: true };
  state.conversions.set(path, item);
  renderConversions();
  try {
    const result = await state.pool.run('encode', { png: file, path });
    item.result = result;
    const cutName = result.cutPath.slice(result.cutPath.lastIndexOf('/') + 1);
    const palName = result.palPath.slice(result.palPath.lastIndexOf('/') + 1);
    state.files.add(result.cutPath, new File([result.cut], cutName));
    state.files.add(result.palPath, new File([result.pal], palName));
    refreshPairs();
    const made = state.items.get(result.cutPath);
    made.converted = { from: path, cut: result.cut, pal: result.pal, palPath: result.palPath };
    renderItem(made);
    if (state.selected === result.cutPath) {
      showViewActions();
    }
  } catch (error) {
    item.error = error.message;
  }
  item.converting = false;
  renderConversions();
  jobDone();
}

// --- the list ---------------------------------------------------------------

function addItem(item) {
  state.items.set(item.path, item);
  const li = document.createElement('li');
  li.dataset.path = item.path;
  li.tabIndex = 0;
  li.addEventListener('click', () => select(item.path));
  li.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      select(item.path);
    }
  });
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
  li.classList.toggle('selected', state.selected === item.path);
  li.append(name, details);
}

function showListSummary() {
  const items = [...state.items.values()];
  const box = $('list-summary');
  if (items.length === 0) {
    box.textContent = '';
    $('save-all').disabled = true;
    return;
  }
  const damaged = items.filter((i) => i.summary && !i.summary.clean).length;
  const loadable = items.filter((i) => i.summary && !i.summary.error).length;
  const noPalette = items.filter((i) => i.summary?.palette && i.summary.palette.state !== 'found').length;
  box.textContent =
    `${items.length} CUT ${items.length === 1 ? 'image' : 'images'}: ${damaged} damaged, ` +
    `${noPalette} without their palette`;
  $('save-all').disabled = loadable === 0;
}

function renderConversions() {
  const box = $('conversions');
  box.replaceChildren();
  for (const item of state.conversions.values()) {
    const li = document.createElement('li');
    li.dataset.path = item.path;
    if (item.converting) {
      li.textContent = `${item.path}: converting…`;
    } else if (item.error) {
      li.className = 'bad';
      li.textContent = `${item.path}: ${item.error}`;
    } else {
      li.className = 'good';
      li.textContent = `${item.path}: wrote ${item.result.cutPath} and ${item.result.palPath} (${item.result.width} x ${item.result.height})`;
    }
    box.append(li);
  }
  $('conversions-box').hidden = state.conversions.size === 0;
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

async function select(path) {
  const item = state.items.get(path);
  if (!item) {
    return;
  }
  const previous = state.selected && state.items.get(state.selected);
  state.selected = path;
  previous?.li.classList.remove('selected');
  item.li.classList.add('selected');
  const viewer = $('viewer');
  viewer.hidden = false;
  viewer.dataset.state = 'loading';
  viewer.dataset.path = path;
  $('view-name').textContent = path;
  $('save-png').disabled = true;
  const { cut, palette } = item;
  let result;
  try {
    result = await state.pool.run('view', { cut, palette }, { urgent: true });
  } catch (error) {
    if (state.selected === path) {
      $('view-info').replaceChildren(...line('error', error.message, 'load', 'bad'));
      viewer.dataset.state = 'failed';
    }
    return;
  }
  if (state.selected !== path || item.cut !== cut) {
    return;
  }
  showImage(item, result);
}

function showImage(item, { summary, rgba, colors }) {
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
    const text = 'more pixels than this page holds: not shown, not saved here (cutconv decode saves it)';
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
  state.view = null;
  if (rgba && summary.width > 0) {
    canvas.width = summary.width;
    canvas.height = summary.height;
    const image = new ImageData(new Uint8ClampedArray(rgba), summary.width, summary.height);
    canvas.getContext('2d').putImageData(image, 0, 0);
    canvas.hidden = false;
    state.view = { path: item.path, width: summary.width, height: summary.height, rgba, colors };
    setZoom(fitZoom());
  } else {
    canvas.hidden = true;
  }
  showSwatches(colors);
  item.viewSummary = summary;
  showViewActions();
  viewer.dataset.state = 'ready';
}

function showViewActions() {
  const item = state.items.get(state.selected);
  const summary = item?.viewSummary ?? item?.summary;
  $('save-png').disabled = !summary || Boolean(summary.error) || summary.tooLarge;
  $('save-cut').hidden = !item?.converted;
  $('save-pal').hidden = !item?.converted;
}

function showSwatches(colors) {
  const grid = $('swatches');
  grid.replaceChildren();
  for (let i = 0; i < 256; i += 1) {
    const [r, g, b] = colors.slice(3 * i, 3 * i + 3);
    const cell = document.createElement('span');
    const hex = `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
    cell.style.background = hex;
    cell.title = `${i}: ${hex}`;
    grid.append(cell);
  }
}

function fitZoom() {
  const { width, height } = state.view;
  const stage = $('stage');
  const fit = Math.min(stage.clientWidth / width, stage.clientHeight / height);
  const fitting = ZOOMS.filter((z) => z <= fit);
  return fitting.length > 0 ? Math.min(fitting[fitting.length - 1], 8) : ZOOMS[0];
}

function setZoom(zoom) {
  if (!state.view) {
    return;
  }
  const { width, height } = state.view;
  const allowed = ZOOMS.filter((z) => Math.max(width, height) * z <= ZOOM_LIMIT);
  const chosen = allowed.includes(zoom) ? zoom : allowed[allowed.length - 1];
  state.view.zoom = chosen;
  const canvas = $('image');
  canvas.style.width = `${width * chosen}px`;
  canvas.style.height = `${height * chosen}px`;
  $('zoom-level').textContent = `${Math.round(chosen * 100)} %`;
}

function stepZoom(direction) {
  if (!state.view) {
    return;
  }
  const at = ZOOMS.indexOf(state.view.zoom);
  const next = ZOOMS[Math.max(0, Math.min(ZOOMS.length - 1, at + direction))];
  setZoom(next);
}

function showPixel(event) {
  const view = state.view;
  if (!view) {
    return;
  }
  const x = Math.floor(event.offsetX / view.zoom);
  const y = Math.floor(event.offsetY / view.zoom);
  if (x < 0 || y < 0 || x >= view.width || y >= view.height) {
    $('pixel-info').textContent = '';
    return;
  }
  const rgba = new Uint8Array(view.rgba, 4 * (y * view.width + x), 4);
  if (rgba[3] === 0) {
    $('pixel-info').textContent = `(${x}, ${y}): not delivered by the load`;
    return;
  }
  const hex = [...rgba.slice(0, 3)].map((v) => v.toString(16).padStart(2, '0')).join('');
  $('pixel-info').textContent = `(${x}, ${y}): #${hex}`;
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

async function savePng() {
  const item = state.items.get(state.selected);
  if (!item) {
    return;
  }
  const { png } = await state.pool.run('png', { cut: item.cut, palette: item.palette }, { urgent: true });
  if (png) {
    download(png, withExtension(baseName(item.path), '.png'), 'image/png');
  }
}

function saveConverted(which) {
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

// Every image that loads, as an indexed PNG in one ZIP file, by its path;
// the ones that do not load are named in the report.
async function saveAll() {
  const paths = [...state.order];
  const chunks = [];
  const zip = new Zip((error, chunk) => {
    if (!error) {
      chunks.push(chunk);
    }
  });
  const failed = [];
  let done = 0;
  setBusy(true);
  $('save-all').disabled = true;
  $('save-all-report').textContent = '';
  const box = $('progress-box');
  box.hidden = false;
  const report = () => {
    $('progress').max = paths.length;
    $('progress').value = done;
    $('progress-text').textContent = `Writing ${done} of ${paths.length} PNG files`;
  };
  report();
  // A few ahead, so that every worker has work; entries in order.
  const ahead = paths.map(() => null);
  const start = (i) => {
    const item = state.items.get(paths[i]);
    ahead[i] = state.pool.run('png', { cut: item.cut, palette: item.palette });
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
        const entry = new ZipPassThrough(withExtension(paths[i], '.png'));
        zip.add(entry);
        entry.push(png, true);
      } else {
        failed.push(`${paths[i]}: ${summary.error}`);
      }
    } catch (error) {
      failed.push(`${paths[i]}: ${error.message}`);
    }
    ahead[i] = null;
    done += 1;
    report();
  }
  zip.end();
  const saved = paths.length - failed.length;
  if (saved > 0) {
    download(new Blob(chunks), zipName(), 'application/zip');
  }
  box.hidden = true;
  $('save-all').disabled = false;
  const lines = [`saved ${saved} of ${paths.length} images as PNG`, ...failed];
  const list = $('save-all-report');
  list.replaceChildren(
    ...lines.map((text, i) => {
      const li = document.createElement('li');
      li.textContent = text;
      li.className = i === 0 ? '' : 'bad';
      return li;
    }),
  );
  setBusy(false);
}

function zipName() {
  const tops = new Set(state.order.map((p) => (p.includes('/') ? p.slice(0, p.indexOf('/')) : '')));
  const [top] = tops;
  return tops.size === 1 && top ? `${top}-png.zip` : 'cut-png.zip';
}

function clearAll() {
  state.files = new FileSet();
  state.items.clear();
  state.conversions.clear();
  state.order = [];
  state.selected = null;
  state.view = null;
  $('list').replaceChildren();
  $('viewer').hidden = true;
  $('clear').disabled = true;
  $('save-all-report').replaceChildren();
  renderConversions();
  showListSummary();
}

// --- set-up -------------------------------------------------------------------

async function start() {
  setBusy(true);
  state.conversions = new Map();
  state.codec = await loadCodec();
  const size = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));
  state.pool = new WorkerPool(size);

  $('pick-files').addEventListener('change', (event) => {
    addFiles(pickedFiles(event.target));
    event.target.value = '';
  });
  $('pick-folder').addEventListener('change', (event) => {
    addFiles(pickedFiles(event.target));
    event.target.value = '';
  });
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
  $('save-all').addEventListener('click', saveAll);
  $('clear').addEventListener('click', clearAll);
  $('save-png').addEventListener('click', savePng);
  $('save-cut').addEventListener('click', () => saveConverted('cut'));
  $('save-pal').addEventListener('click', () => saveConverted('pal'));
  $('zoom-in').addEventListener('click', () => stepZoom(1));
  $('zoom-out').addEventListener('click', () => stepZoom(-1));
  $('zoom-one').addEventListener('click', () => setZoom(1));
  $('zoom-fit').addEventListener('click', () => setZoom(fitZoom()));
  $('image').addEventListener('mousemove', showPixel);
  document.addEventListener('keydown', (event) => {
    if (event.target instanceof HTMLInputElement) {
      return;
    }
    if (event.key === '+' || event.key === '=') {
      stepZoom(1);
    } else if (event.key === '-') {
      stepZoom(-1);
    }
  });
  setBusy(false);
  document.body.dataset.ready = '1';
}

start().catch((error) => {
  document.body.dataset.ready = 'failed';
  $('list-summary').textContent = `The page cannot start: ${error.message}`;
});
