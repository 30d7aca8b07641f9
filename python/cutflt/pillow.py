"""A Pillow plugin for CUT images: importing this module registers it.

    import cutflt.pillow
    from PIL import Image
    image = Image.open("LOGO.CUT")   # mode "P", the palette file's colours
    image.save("COPY.CUT")           # COPY.CUT and COPY.PAL

CUT images are read and written by file name, since their colours are in the
palette file beside them: an image in memory (io.BytesIO) cannot be opened or
saved as CUT. Saving takes modes "P", "L" (a grey palette) and "1".
"""
import os
import warnings

from PIL import Image, ImageFile, ImagePalette

import cutflt

FORMAT = "CUT"


def _grey():
    return [(level, level, level) for level in range(256)]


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


class CutImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "CUT image with its .PAL palette file"

    def _open(self):
        path = _file_name(self.fp, self.filename)
        if path is None:
            raise SyntaxError("a CUT image is opened by its file name")
        try:
            width, height = cutflt.probe(path)
        except (cutflt.CutError, OSError) as error:
            raise SyntaxError(str(error)) from error
        _set_mode(self, "P")
        self._size = (width, height)
        self._cut_path = path
        self._cut_loaded = []
        self.tile = [(FORMAT, (0, 0, width, height), 0, (path, self._cut_loaded))]

    def load_end(self):
        # The decoder has loaded the image; its palette comes with it.
        if not self._cut_loaded:
            return
        image = self._cut_loaded.pop()
        name = os.fsdecode(self._cut_path)
        palette = image.palette
        if palette is None:
            warnings.warn(f"{name}: the palette file is malformed; grey is used")
            palette = _grey()
        elif image.palette_file is None:
            warnings.warn(
                f"{name}: no palette file {os.fsdecode(cutflt.palette_path(self._cut_path))}; "
                "the kernel's default palette is used"
            )
        self.palette = ImagePalette.raw("RGB", b"".join(bytes(colour) for colour in palette))


class CutDecoder(ImageFile.PyDecoder):
    """Loads the whole image through the filter, by its file name."""

    _pulls_fd = True

    def decode(self, buffer):
        path, loaded = self.args
        image = cutflt.read(path)
        if (image.width, image.height) != (self.state.xsize, self.state.ysize):
            raise OSError(f"{os.fsdecode(path)}: the image changed while open")
        self.set_as_raw(image.pixels)
        loaded.append(image)
        return -1, 0


def _save(image, fp, filename):
    if image.mode == "1":
        image = image.convert("L")
    if image.mode == "L":
        palette = _grey()
    elif image.mode == "P":
        values = image.getpalette("RGB") or []
        palette = [tuple(values[i : i + 3]) for i in range(0, min(len(values), 768), 3)]
    else:
        raise OSError(f"cannot write mode {image.mode} as CUT (convert it to P or L)")
    path = _file_name(fp, filename)
    if path is None:
        raise ValueError("a CUT image is saved by file name: its colours go to the .PAL file beside it")
    width, height = image.size
    cutflt.write(path, width, height, image.tobytes(), palette)


Image.register_open(FORMAT, CutImageFile)
Image.register_decoder(FORMAT, CutDecoder)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".cut")
Image.register_mime(FORMAT, "image/x-cut")
