# SPDX-License-Identifier: MIT
"""CUT images and their .PAL palette files, read and written in this process.

    import cutflt
    image = cutflt.read("LOGO.CUT")        # size, indices, colours and what was used
    cutflt.write("COPY.CUT", image.width, image.height, image.pixels, image.palette)

An image's colours are in its palette file: the image's directory and base
name with the extension ".PAL", found in any letter case when reading. The
rules (the palette path, the case-variant choice, the records, the palette
bytes, the warnings) are the format core's, compiled into the extension
cutflt._cutflt, which decodes and encodes without holding the interpreter's
lock. For Pillow, import cutflt.pillow (Image.open and Image.save).
"""
import errno
import os
import stat
from collections import namedtuple
from importlib import metadata

from . import _cutflt

__all__ = [
    "CutError",
    "CutImage",
    "find_palette",
    "palette_path",
    "printable",
    "probe",
    "read",
    "save",
    "write",
]

try:
    __version__ = metadata.version("cutflt")
except metadata.PackageNotFoundError:  # imported from a folder, not installed
    __version__ = "0+unknown"


def printable(text):
    """text with every character a terminal would act on (newline, ESC, the
    bytes of a name that is not UTF-8) written as its escape, for messages."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class CutError(OSError):
    """A file that is not a readable CUT image (or palette), or a save that
    could not be made; the message names the file and the cause (printable:
    see printable())."""

    def __init__(self, path, message):
        super().__init__(printable(f"{os.fsdecode(path)}: {message}"))
        self.path = path


CutImage = namedtuple(
    "CutImage", "width height pixels palette palette_file palette_warnings rows damage"
)
CutImage.__doc__ = """A CUT image as read.

width, height: its size. pixels: width * height palette indices, rows top to
bottom, as bytes. palette: the 256 (red, green, blue) colours used: those of
the palette file (palette_file), else the kernel's default palette (no
palette file, or one that cannot be read) or a grey ramp (a palette file that
is not a CUT palette); palette_file is then None. palette_warnings: what the
reader has to say about those colours, as the converter says it (a tuple of
str, empty when there is nothing to say). rows: the rows the file gave (less
than height only when salvaged); damage: why it gave no more, or None."""


def _like(original, path):
    """path (bytes) in the type of original: bytes for bytes, else str."""
    if path is None or isinstance(original, bytes):
        return path
    return os.fsdecode(path)


def palette_path(image_path):
    """The palette file name the path rule gives for image_path (str or bytes,
    answered in kind), or None when the path is too long for it."""
    return _like(image_path, _cutflt.palette_path(os.fspath(image_path)))


def _find_case_variant(path):
    """path when it exists, else the name in its folder that differs from it in
    ASCII letter case only, as the core chooses it; None when there is none."""
    try:
        os.stat(path)
        return path
    except FileNotFoundError:
        pass
    except OSError:
        return None
    folder, name = os.path.split(path)
    try:
        names = os.listdir(folder or b".")
    except OSError:
        return None
    chosen = _cutflt.choose_case_variant(name, names)
    return None if chosen < 0 else os.path.join(folder, names[chosen])


def find_palette(image_path):
    """The palette file read for image_path: its palette path, or a name
    beside it that differs in letter case only. None when there is none."""
    expected = _cutflt.palette_path(os.fspath(image_path))
    found = None if expected is None else _find_case_variant(expected)
    return _like(image_path, found)


def _read(path, source, salvage=False, fill=0, palette=None, raw_palette=False, pillow=False):
    """_cutflt.read from source (the path itself, an open descriptor or the
    file's bytes), the palette file found by path's name (none for None).
    pillow: the pixels as a buffer to copy at once, and a salvage keeps the
    header's height (Pillow has made the image by then)."""
    fspath = None if path is None else os.fspath(path)
    image_path = None if fspath is None else os.fsencode(fspath)
    given = None if palette is None else os.fsencode(palette)
    try:
        width, height, pixels, rows, place, colours, claimed = _cutflt.read(
            source, fspath, image_path, salvage, fill, given, raw_palette, pillow, pillow
        )
    except ValueError as error:
        # ValueError(text, "palette") for the palette named by the caller.
        named = palette if error.args[1:] == ("palette",) else fspath or "<memory>"
        raise CutError(named, error.args[0]) from None
    if colours[0] is None:
        # No file of exactly the palette file's name: its folder is listed.
        expected = colours[1]
        colours = _cutflt.colours(_find_case_variant(expected), expected, None, raw_palette)
    table, used, warnings = colours
    if fspath is None and palette is None:
        warnings = ["an image in memory has no palette file beside it; "
                    "the kernel's default palette was used"]
    named = palette if palette is not None else fspath
    damage = None
    if place is not None:
        # In the converter's words (cutconv decode --salvage --fill N).
        damage = (f"damaged at row {rows} ({place}): recovered {rows} of {claimed} rows, "
                  f"the rest filled with index {fill}")
        if height < claimed:
            damage += f"; the file holds {height} rows, so the image was cut to {height}"
    return CutImage(width, height, pixels, table, _like(named, used), tuple(warnings), rows, damage)


def probe(path):
    """(width, height) of the CUT file at path, after every row record has
    been read; CutError when the file is not a whole CUT image."""
    image = _read(path, os.fsencode(path))
    return image.width, image.height


def read(path, palette=None, *, raw_palette=False, salvage=False, fill=0):
    """Reads the CUT file at path (str, bytes or os.PathLike) and its colours.

    palette: a palette file (CUT, JASC-PAL or RIFF) to use in place of the
    image's own. raw_palette: keep a CUT palette's colours as they stand when
    its header states a maximum below 255 (by default they are scaled up to
    0..255). salvage: a damaged file gives the rows before the damage and the
    rest filled with the index fill, as cutconv decode --salvage --fill does:
    up to the header's height when the file's records go on, else the image
    is cut to the rows the file gave; damage says what was done. Without it,
    a damaged file raises CutError. A file that cannot be
    opened raises OSError (FileNotFoundError, IsADirectoryError, ...); a FIFO
    or a device is refused at once, never waited on."""
    given = None if palette is None else os.fspath(palette)
    return _read(path, os.fsencode(path), salvage, fill, given, raw_palette)


def _check_colours(palette):
    colours = [tuple(int(c) for c in colour) for colour in palette]
    if len(colours) > 256 or any(
        len(c) != 3 or not all(0 <= v <= 255 for v in c) for c in colours
    ):
        raise ValueError("a palette is at most 256 (red, green, blue) colours of 0 to 255")
    return bytes(v for colour in colours for v in colour)


def _target(path):
    """The file a save replaces: path, or what path's symbolic link names.
    CutError for a folder, a FIFO or a device, which are never replaced."""
    real = os.path.realpath(path) if os.path.islink(path) else path
    try:
        mode = os.stat(real).st_mode
    except FileNotFoundError:
        return real
    if not stat.S_ISREG(mode):
        kind = "a folder" if stat.S_ISDIR(mode) else "not a regular file"
        raise CutError(path, f"is {kind}; it is not replaced")
    return real


def _existing_palette(target_palette):
    """The palette file a reader of the new image would find instead of
    target_palette: a case variant of it that already exists."""
    found = _find_case_variant(target_palette)
    return found if found is not None else target_palette


def _write_new(folder, suffix, data):
    """A new file in folder holding data, made as open() makes files (the
    umask applies), flushed to disk; its name."""
    for attempt in range(100):
        name = os.path.join(folder, b".cutflt-%d-%d%s" % (os.getpid(), attempt, suffix))
        try:
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        try:
            with os.fdopen(fd, "wb") as file:
                file.write(data)
                file.flush()
                os.fsync(file.fileno())
        except BaseException:
            _remove(name)
            raise
        return name
    raise FileExistsError(errno.EEXIST, "no free temporary name", os.fsdecode(folder))


def _keep(path, folder):
    """A new name in folder for the file at path: a second link to it, or a
    copy where the file system has no links."""
    for attempt in range(100):
        name = os.path.join(folder, b".cutflt-%d-%d-old.PAL" % (os.getpid(), attempt))
        try:
            os.link(path, name)
            return name
        except FileExistsError:
            continue
        except OSError:
            with open(path, "rb") as old:
                return _write_new(folder, b"-old.PAL", old.read())
    raise FileExistsError(errno.EEXIST, "no free temporary name", os.fsdecode(folder))


def _remove(*paths):
    for name in paths:
        if name is None:
            continue
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write(path, width, height, pixels, palette):
    """Saves width x height palette indices (rows top to bottom) with palette
    (at most 256 (red, green, blue) colours; the rest black) as the CUT file
    at path and its palette file.

    Everything is checked and encoded before any file is touched. Both files
    are written under new names beside path (with the permissions open()
    gives new files under the umask) and renamed into place, the palette
    first; if the image cannot be renamed, the old palette file is put back.
    A failure leaves what was there; existing files are replaced, a symbolic
    link's target rather than the link, and a folder, FIFO or device never."""
    width, height = int(width), int(height)
    pixels = bytes(pixels)
    if len(pixels) != width * height:
        raise ValueError(f"{len(pixels)} pixels given for {width} x {height}")
    rgb = _check_colours(palette)
    try:
        cut_bytes, palette_bytes = _cutflt.encode(pixels, width, height, rgb)
    except ValueError as error:
        raise CutError(path, str(error)) from None
    if _cutflt.palette_path(os.fsencode(path)) is None:
        raise CutError(path, "the path is too long for its palette file name")
    target = _target(os.fsencode(path))
    expected = _cutflt.palette_path(target)
    if expected is None:
        raise CutError(path, "the path is too long for its palette file name")
    target_palette = _target(_existing_palette(expected))
    folder = os.path.dirname(target) or b"."
    palette_folder = os.path.dirname(target_palette) or b"."

    new_cut = new_palette = kept_palette = None
    try:
        new_palette = _write_new(palette_folder, b".PAL", palette_bytes)
        new_cut = _write_new(folder, b".CUT", cut_bytes)
        if os.path.exists(target_palette):
            # A second name for the old palette, to put back if the image
            # cannot follow it.
            kept_palette = _keep(target_palette, palette_folder)
        os.replace(new_palette, target_palette)
        new_palette = None
        try:
            os.replace(new_cut, target)
            new_cut = None
        except BaseException:
            if kept_palette is not None:
                os.replace(kept_palette, target_palette)
                kept_palette = None
            else:
                _remove(target_palette)
            raise
        _sync_folder(folder)
        if palette_folder != folder:
            _sync_folder(palette_folder)
    finally:
        _remove(new_cut, new_palette, kept_palette)


def save(image, path):
    """Saves a Pillow image (mode P, L or 1) as the CUT file at path and its
    palette file, every check before any file is touched; Image.save of a
    CUT path comes here too once cutflt.pillow is imported."""
    from .CutImagePlugin import save as save_image

    save_image(image, path)
