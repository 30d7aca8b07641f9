# SPDX-License-Identifier: MIT
"""The Pillow plugin for CUT images; importing it (or cutflt.pillow) registers it.

    import cutflt.pillow
    from PIL import Image
    image = Image.open("LOGO.CUT")   # mode "P", the palette file's colours
    image.info["palette_file"]       # the palette file used, or None
    image.info["palette_warning"]    # what was used instead and why (absent when fine)
    image.info["damage"]             # with ImageFile.LOAD_TRUNCATED_IMAGES: what was salvaged
    image.save("COPY.CUT")           # COPY.CUT and COPY.PAL, or nothing at all

CUT has no signature, so the plugin claims a file only when the caller
names the format (Image.open(path, formats=["CUT"])) or the file's name ends
in ".cut" in any letter case, and then only when its header describes an
image and its first record fits in the file. Every other file goes on to
Pillow's own plugins untouched.

A CUT image is saved by file name, since its colours go to the palette file
beside it. Image.save of a path whose format is CUT checks the mode and the
size, then writes both files under new names and renames them into place
(cutflt.write), before Pillow would open and empty the target: a failed
save leaves what was there. Saving takes modes "P", "L" (a grey palette) and
"1".
"""
import os
import sys
import warnings

from PIL import Image, ImageFile, ImagePalette

import cutflt

from . import _cutflt

FORMAT = "CUT"
EXTENSION = ".cut"


def _set_mode(image, mode):
    # Pillow 10.1 made mode a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


def _file_name(fp, filename):
    for name in (filename, getattr(fp, "name", None)):
        if isinstance(name, (str, bytes, os.PathLike)) and os.fspath(name):
            return os.fspath(name)
    return None


def _accept(prefix):
    """A header that describes an image (reserved word 0, width and height
    not 0) and a first record that is not empty."""
    if len(prefix) < 8 or _cutflt.header(prefix[:6]) is None:
        return False
    return prefix[6] | prefix[7] << 8 != 0


def _format_named_by_caller():
    """Whether the Image.open running now was told formats=[..., "CUT", ...]:
    Pillow hands a plugin neither the list nor whether it was given, so its
    frame is asked."""
    frame = sys._getframe(1)
    image_module = getattr(Image, "__file__", None)
    while frame is not None:
        if frame.f_code.co_filename == image_module and "formats" in frame.f_locals:
            formats = frame.f_locals["formats"]
            return formats is not Image.ID and any(
                str(name).upper() == FORMAT for name in formats or ()
            )
        frame = frame.f_back
    return False


class CutImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "CUT image with its .PAL palette file"

    def _open(self):
        path = _file_name(self.fp, self.filename)
        named = path is not None and os.fsdecode(path).lower().endswith(EXTENSION)
        if not named and not _format_named_by_caller():
            raise SyntaxError("not named as a CUT file")
        header = self.fp.read(8)
        size = _cutflt.header(header)
        if size is None or len(header) < 8:
            raise SyntaxError("not a CUT image")
        first_record = header[6] | header[7] << 8
        self.fp.seek(0, os.SEEK_END)
        if first_record == 0 or 8 + first_record > self.fp.tell():
            raise SyntaxError("not a CUT image: its first row's record does not fit the file")
        self.fp.seek(0)
        _set_mode(self, "P")
        self._size = size
        self._cut_path = path
        self._cut_state = {}
        self.info["palette_file"] = None
        self.tile = [(FORMAT, (0, 0) + size, 0, (path, self._cut_state))]

    def load_end(self):
        # The decoder has read the rows; the colours come with them.
        image = self._cut_state.pop("image", None)
        if image is None:
            return
        name = os.fsdecode(self._cut_path) if self._cut_path is not None else "<memory>"
        notes = image.palette_warnings
        self.info["palette_file"] = image.palette_file
        if notes:
            self.info["palette_warning"] = "; ".join(notes)
        if image.damage is not None:
            self.info["damage"] = image.damage
            notes += (image.damage,)
        for note in notes:
            warnings.warn(cutflt.printable(f"{name}: {note}"), stacklevel=3)
        self.palette = ImagePalette.raw("RGB", b"".join(bytes(colour) for colour in image.palette))


class CutDecoder(ImageFile.PyDecoder):
    """Reads the whole file the image was opened from and its palette file,
    decoded in one call without the interpreter's lock."""

    _pulls_fd = True

    def decode(self, buffer):
        path, state = self.args
        try:
            source = self.fd.fileno()
        except (AttributeError, OSError, ValueError):
            self.fd.seek(0)
            source = memoryview(self.fd.read())
        image = cutflt._read(path, source, salvage=ImageFile.LOAD_TRUNCATED_IMAGES, pillow=True)
        if (image.width, image.height) != (self.state.xsize, self.state.ysize):
            raise cutflt.CutError(path, "the image changed while open")
        # A buffer Pillow copies from at once, then given back for the next image.
        self.set_as_raw(image.pixels)
        state["image"] = image._replace(pixels=None)
        return -1, 0


def _palette_of(image):
    if image.mode == "1":
        image = image.convert("L")
    if image.mode == "L":
        return image, bytes(level for level in range(256) for _ in range(3))
    if image.mode == "P":
        values = image.getpalette("RGB") or []
        return image, bytes(values[:768])
    raise OSError(f"cannot write mode {image.mode} as CUT (convert it to P or L)")


def save(image, path):
    """Saves image (mode P, L or 1) as the CUT file at path and its palette
    file; every check comes before any file is touched (cutflt.write)."""
    image, rgb = _palette_of(image)
    colours = [tuple(rgb[i : i + 3]) for i in range(0, len(rgb), 3)]
    width, height = image.size
    cutflt.write(path, width, height, image.tobytes(), colours)


def _save(image, fp, filename):
    # Reached for a file object only: Image.save of a path comes to save()
    # before Pillow opens it.
    path = _file_name(fp, filename)
    if path is None:
        raise ValueError("a CUT image is saved by file name: its colours go to the .PAL file beside it")
    save(image, path)


def _is_cut_target(fp, format):
    if format is not None:
        return str(format).upper() == FORMAT
    if not isinstance(fp, (str, bytes, os.PathLike)):
        return False
    extension = os.path.splitext(os.fsdecode(fp))[1].lower()
    return Image.EXTENSION.get(extension) == FORMAT


_pillow_save = Image.Image.save


def _image_save(self, fp, format=None, **params):
    if (
        isinstance(fp, (str, bytes, os.PathLike))
        and _is_cut_target(fp, format)
        and not params.get("save_all")
        and not params.get("append")
    ):
        self.encoderinfo = params
        save(self, fp)
        return None
    return _pillow_save(self, fp, format, **params)


_image_save.__doc__ = _pillow_save.__doc__
_image_save.__wrapped__ = _pillow_save

# Registered once Pillow's own plugins are, then tried first: it refuses at
# once every file not named ".cut" that the caller has not named CUT, so the
# others see their files as before, while a CUT file whose first bytes happen
# to read as a TGA or PCX header is not shown as one.
Image.init()
Image.register_open(FORMAT, CutImageFile, _accept)
Image.ID.remove(FORMAT)
Image.ID.insert(0, FORMAT)
Image.register_decoder(FORMAT, CutDecoder)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, EXTENSION)
Image.register_mime(FORMAT, "image/x-cut")
if getattr(Image.Image.save, "__wrapped__", None) is None:
    Image.Image.save = _image_save
