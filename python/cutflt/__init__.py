"""CUT images and their .PAL palette files, read and written by the CUT filter
library (libcutflt.so) in this process.

    import cutflt
    image = cutflt.read("LOGO.CUT")        # size, indices and the filter's palette
    cutflt.write("COPY.CUT", image.width, image.height, image.pixels, image.palette)

The filter finds and writes the palette file itself, by its own rule: the
image's directory and base name with the extension ".PAL", any letter case
when reading. For Pillow, import cutflt.pillow (Image.open and Image.save).
"""
import ctypes
import errno
import os
import tempfile
from collections import namedtuple

from . import _native as _n

__all__ = ["CutError", "CutImage", "find_palette", "palette_path", "probe", "read", "write"]

# The status codes of cutflt/host.h by name, for messages.
_STATUS_NAMES = {
    getattr(_n, name): name
    for name in dir(_n)
    if name.startswith("FLT_ERR_") and isinstance(getattr(_n, name), int)
}


class CutError(OSError):
    """The filter refused a file or failed; status is its status code (None
    when the failure is not the filter's)."""

    def __init__(self, path, message, status=None):
        if status is not None:
            name = _STATUS_NAMES.get(status, "a status of the host's own routine")
            message = f"{message}: {name} (status {status})"
        super().__init__(f"{os.fsdecode(path)}: {message}")
        self.path = path
        self.status = status


CutImage = namedtuple("CutImage", "width height pixels palette palette_file")
CutImage.__doc__ = """A CUT image as the filter loaded it.

width, height: its size. pixels: width * height palette indices, rows top to
bottom, as bytes. palette: the 256 (red, green, blue) colours the filter
attached: those of the palette file, or the kernel's default palette when
there is none (palette_file is then None); None when the palette file is
malformed. palette_file: the palette file found, or None."""


def palette_path(image_path):
    """The palette file name the filter uses for image_path (a str or bytes
    path, answered in kind), or None when the path is too long for it."""
    buffer = ctypes.create_string_buffer(_n.PATH_SIZE)
    if not _n.fltPalettePath(os.fsencode(image_path), buffer, _n.PATH_SIZE):
        return None
    return buffer.value if isinstance(image_path, bytes) else os.fsdecode(buffer.value)


def find_palette(image_path):
    """The palette file the filter would open for image_path: its palette path,
    or a name beside it that differs in letter case only. None when there is
    none."""
    name = palette_path(image_path)
    if name is None:
        return None
    buffer = ctypes.create_string_buffer(_n.PATH_SIZE)
    if not _n.kernelResolveReadPath(os.fsencode(name), buffer, _n.PATH_SIZE):
        return None
    return buffer.value if isinstance(image_path, bytes) else os.fsdecode(buffer.value)


def _open_for_reading(path):
    handle = _n.krnFileOpen(path, _n.KRN_OPEN_READ, _n.KRN_PERMISSION_READ)
    if not handle:
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fsdecode(path))
        raise FileNotFoundError(errno.ENOENT, "cannot open", os.fsdecode(path))
    return handle


def probe(path):
    """(width, height) of the CUT file at path, after the filter has checked
    its header and every row record; CutError when it refuses the file."""
    encoded = os.fsencode(path)
    handle = _open_for_reading(encoded)
    info = _n.FileInfoRecord()
    request = _n.FilterInfoRequest()
    request.fileHandle = handle
    request.fileInfo = ctypes.pointer(info)
    try:
        status = _n.fltInfo(ctypes.byref(request))
    finally:
        _n.krnFileClose(handle)
    if status != _n.FLT_OK:
        raise CutError(path, "refused by the filter", status)
    return info.width, info.height


def _palette_colours(handle):
    entries = (_n.PaletteEntry * 256)()
    count = _n.getPaletteEntries(handle, 0, 256, entries)
    return [(e.red, e.green, e.blue) for e in entries[:count]] + [(0, 0, 0)] * (256 - count)


def read(path):
    """Loads the CUT file at path, and its palette, through the filter."""
    width, height = probe(path)
    encoded = os.fsencode(path)
    found = find_palette(encoded)
    pixels = bytearray(width * height)
    target = (ctypes.c_char * len(pixels)).from_buffer(pixels)
    base = ctypes.addressof(target)
    progress = {"rows": 0, "error": None}

    def receive_row(context, bitmap, line, flags, index, count, user):
        # Rows arrive in order, one at a time; anything else stops the load.
        if index != progress["rows"] or index >= height or count != 1:
            progress["error"] = f"the filter delivered row {index} out of order"
            return 0
        ctypes.memmove(base + index * width, line, width)
        progress["rows"] += 1
        return _n.FLT_OK

    callback = _n.RowCallback(receive_row)
    bitmap = _n.BitmapDescriptor()
    bitmap.bitsPerPixel = 8
    request = _n.FilterLoadRequest()
    request.fileName = encoded
    request.bitmap = ctypes.pointer(bitmap)
    request.rowCallback = callback
    status = _n.fltLoad(ctypes.byref(request))
    palette = None
    if bitmap.palette:
        palette = _palette_colours(bitmap.palette)
        _n.deletePalette(bitmap.palette)
    del target
    if progress["error"]:
        raise CutError(path, progress["error"])
    if status != _n.FLT_OK:
        raise CutError(path, f"row {progress['rows']}: the filter could not load it", status)
    if progress["rows"] != height:
        raise CutError(path, f"the filter delivered {progress['rows']} of {height} rows")
    palette_file = None
    if found is not None:
        palette_file = found if isinstance(path, bytes) else os.fsdecode(found)
    return CutImage(width, height, bytes(pixels), palette, palette_file)


def _reserve_temporaries(path):
    """A new CUT name and the palette name the filter derives from it, both
    created empty beside path."""
    directory = os.path.dirname(os.path.abspath(os.fsdecode(path)))
    for _ in range(16):
        descriptor, cut = tempfile.mkstemp(prefix=".cutflt-", suffix=".CUT", dir=directory)
        os.close(descriptor)
        pal = palette_path(cut)
        if pal is None:
            os.unlink(cut)
            raise CutError(path, "the path is too long for the filter's palette file")
        try:
            os.close(os.open(pal, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return cut, pal
        except FileExistsError:
            os.unlink(cut)
    raise CutError(path, "cannot find a free temporary name")


def _remove(*paths):
    for name in paths:
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def write(path, width, height, pixels, palette):
    """Saves width x height palette indices (rows top to bottom) with palette
    (at most 256 (red, green, blue) colours; the rest black) as the CUT file
    at path and its palette file, through the filter. Both are written under
    temporary names and renamed into place, the palette first, so that a
    failure leaves what was there; existing files are replaced."""
    width, height = int(width), int(height)
    if width < 1 or height < 1:
        raise ValueError(f"an image of {width} x {height} pixels has no pixels")
    pixels = bytes(pixels)
    if len(pixels) != width * height:
        raise ValueError(f"{len(pixels)} pixels given for {width} x {height}")
    colours = [tuple(int(c) for c in colour) for colour in palette]
    if len(colours) > 256 or any(len(c) != 3 or not all(0 <= v <= 255 for v in c) for c in colours):
        raise ValueError("a palette is at most 256 (red, green, blue) colours of 0 to 255")
    colours += [(0, 0, 0)] * (256 - len(colours))
    target_palette = palette_path(path)
    if target_palette is None:
        raise CutError(path, "the path is too long for the filter's palette file")

    logical = _n.LogPalette()
    logical.version = 0x300
    logical.numEntries = 256
    for entry, (red, green, blue) in zip(logical.entries, colours):
        entry.red, entry.green, entry.blue, entry.flags = red, green, blue, 0
    handle = _n.createPalette(ctypes.byref(logical))
    if not handle:
        raise MemoryError("cutflt: no palette object")

    source = (ctypes.c_uint8 * len(pixels)).from_buffer_copy(pixels)
    base = ctypes.addressof(source)
    row = (ctypes.c_uint8 * width)()
    row_address = ctypes.addressof(row)

    def begin(bitmap, state, bits_per_pixel, arg_a, row_buffer, one, arg_b, arg_c, extra):
        if bits_per_pixel != 8:
            return _n.FLT_ERR_BITS_PER_PIXEL
        state[0] = 1
        row_buffer[0] = row_address
        return _n.FLT_OK

    def fetch(bitmap, state, row_buffer, index, count, arg_a, arg_b, arg_c, extra):
        if not 0 <= index < height or count != 1 or row_buffer != row_address:
            return 0
        ctypes.memmove(row_buffer, base + index * width, width)
        return _n.FLT_OK

    def end(bitmap, state, arg_a, row_buffer, extra):
        state[0] = 0
        row_buffer[0] = None
        return _n.FLT_OK

    routines = (
        _n.BeginRowConversion(begin),
        _n.FetchConvertedRow(fetch),
        _n.EndRowConversion(end),
    )
    bitmap = _n.BitmapDescriptor()
    bitmap.width = width
    bitmap.height = height
    bitmap.bitsPerPixel = 8
    bitmap.palette = handle
    request = _n.FilterSaveRequest()
    request.bitmap = ctypes.pointer(bitmap)
    request.beginRowConversion, request.fetchConvertedRow, request.endRowConversion = routines
    try:
        temp_cut, temp_pal = _reserve_temporaries(path)
    except BaseException:
        _n.deletePalette(handle)
        raise
    try:
        request.fileName = os.fsencode(temp_cut)
        status = _n.fltSave(ctypes.byref(request))
        if status != _n.FLT_OK:
            raise CutError(path, "the filter could not save it", status)
        # The filter does not report a palette file it could not write.
        if os.path.getsize(temp_pal) != 2048:
            raise CutError(target_palette, "the filter did not write the palette file")
        os.replace(temp_pal, target_palette)
        os.replace(temp_cut, path)
    finally:
        _n.deletePalette(handle)
        _remove(temp_cut, temp_pal)
