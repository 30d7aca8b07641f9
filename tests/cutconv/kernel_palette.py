# SPDX-License-Identifier: MIT
"""The stand-in kernel's default palette, stated independently of its code,
for the tests of every host (the converter, the Python package)."""


def default_palette_entry(index):
    """A 6 x 7 x 6 colour cube, then four greys."""
    if index >= 252:
        grey = (0x20, 0x60, 0xA0, 0xE0)[index - 252]
        return (grey, grey, grey)
    red, rest = divmod(index, 42)
    green, blue = divmod(rest, 6)
    return (red * 51, (green * 255 + 3) // 6, blue * 51)
