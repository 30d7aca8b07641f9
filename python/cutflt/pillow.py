# SPDX-License-Identifier: MIT
"""Registers the Pillow plugin for CUT images (cutflt.CutImagePlugin, named
as Pillow names its plugins) on import:

    import cutflt.pillow
    from PIL import Image
    Image.open("LOGO.CUT").load()
"""
from .CutImagePlugin import CutDecoder, CutImageFile, save  # noqa: F401
