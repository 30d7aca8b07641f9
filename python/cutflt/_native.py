"""The filter library and its runtime library, in this process, through ctypes.

The records are those of cutflt/host.h: on a 64-bit system the fields that
carry pointers, handles or host values are pointer-sized, in the same order;
the save request is packed to single bytes.
"""
import ctypes
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_void_p,
)

# cutflt/host.h
FLT_OK = 1
FLT_ERR_NO_MEMORY = -1
FLT_ERR_BAD_ROW = -7
FLT_ERR_FORMAT = -9
FLT_ERR_FILE_OPEN = -14
FLT_ERR_BITS_PER_PIXEL = -27
ROW_FLAG_FIRST = 4

# The kernel's open for reading (filter/kernel.h), as the filter opens images.
KRN_OPEN_READ = 0
KRN_PERMISSION_READ = 0x100

# Room for every path the kernel resolves (PATH_MAX).
PATH_SIZE = 4096

_uintptr = c_size_t


class FileInfoRecord(Structure):
    _fields_ = [
        ("format", c_int32),
        ("reserved4", c_uint8 * 16),
        ("width", c_int32),
        ("height", c_int32),
        ("bitsPerPixel", c_int32),
        ("reserved32", c_uint8 * 4),
        ("imageBytes", c_uint32),
        ("auxByte", c_uint8),
        ("reserved41", c_uint8 * 19),
        ("auxValueA", c_int32),
        ("auxValueB", c_int32),
    ]


class FilterInfoRequest(Structure):
    _fields_ = [
        ("reserved0", c_uint8 * 4),
        ("fileHandle", _uintptr),
        ("fileInfo", POINTER(FileInfoRecord)),
    ]


class BitmapDescriptor(Structure):
    _fields_ = [
        ("reserved0", c_uint8 * 8),
        ("width", c_uint32),
        ("height", c_int32),
        ("bitsPerPixel", c_int32),
        ("reserved20", c_uint8 * 20),
        ("palette", c_void_p),
        ("prepareFlag", c_int32),
    ]


RowCallback = CFUNCTYPE(
    c_int32, _uintptr, POINTER(BitmapDescriptor), c_void_p, c_int32, c_uint32, c_int32, _uintptr
)
BeginRowConversion = CFUNCTYPE(
    c_int32,
    POINTER(BitmapDescriptor),
    POINTER(_uintptr),
    c_int32,
    POINTER(_uintptr),
    POINTER(c_void_p),
    c_int32,
    _uintptr,
    _uintptr,
    POINTER(_uintptr),
)
FetchConvertedRow = CFUNCTYPE(
    c_int32,
    POINTER(BitmapDescriptor),
    _uintptr,
    c_void_p,
    c_int32,
    c_int32,
    _uintptr,
    _uintptr,
    _uintptr,
    _uintptr,
)
EndRowConversion = CFUNCTYPE(
    c_int32,
    POINTER(BitmapDescriptor),
    POINTER(_uintptr),
    POINTER(_uintptr),
    POINTER(c_void_p),
    POINTER(_uintptr),
)


class FilterLoadRequest(Structure):
    _fields_ = [
        ("fileName", c_char_p),
        ("bitmap", POINTER(BitmapDescriptor)),
        ("rowCallback", RowCallback),
        ("userData", _uintptr),
        ("reserved16", c_uint8 * 76),
        ("callbackContext", _uintptr),
    ]


class FilterSaveRequest(Structure):
    _pack_ = 1
    _fields_ = [
        ("fileName", c_char_p),
        ("bitmap", POINTER(BitmapDescriptor)),
        ("reserved8", c_uint8 * 8),
        ("conversionArgA", _uintptr),
        ("conversionArgB", _uintptr),
        ("conversionArgC", _uintptr),
        ("reserved28", c_uint8 * 1666),
        ("beginRowConversion", BeginRowConversion),
        ("endRowConversion", EndRowConversion),
        ("fetchConvertedRow", FetchConvertedRow),
    ]


# filter/platform.h: PALETTEENTRY and LOGPALETTE of 256 entries.
class PaletteEntry(Structure):
    _fields_ = [("red", c_uint8), ("green", c_uint8), ("blue", c_uint8), ("flags", c_uint8)]


class LogPalette(Structure):
    _fields_ = [("version", c_uint16), ("numEntries", c_uint16), ("entries", PaletteEntry * 256)]


def library_path():
    """The filter library to load: $CUTFLT_LIBRARY, else the installed filter
    beside this package's install, else libcutflt.so.0 by the loader's search."""
    configured = os.environ.get("CUTFLT_LIBRARY")
    if configured:
        return configured
    try:
        from . import _location
    except ImportError:
        _location = None
    if _location is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        installed = os.path.normpath(os.path.join(here, _location.FILTER_FROM_PACKAGE))
        if os.path.exists(installed):
            return installed
    return "libcutflt.so.0"


def _bind(library, name, result, *arguments):
    function = getattr(library, name)
    function.restype = result
    function.argtypes = arguments
    return function


PATH = library_path()
try:
    _filter = ctypes.CDLL(PATH)
except OSError as error:
    raise ImportError(
        f"cutflt: cannot load the filter library {PATH} ({error}); "
        "install cutflt or set CUTFLT_LIBRARY to libcutflt.so"
    ) from error
# The runtime library the filter is linked to, found by its name among the
# libraries already loaded: one set of files, memory and palette objects.
_kernel = ctypes.CDLL("libqzcore.so.0")

fltInfo = _bind(_filter, "fltInfo", c_int32, POINTER(FilterInfoRequest))
fltLoad = _bind(_filter, "fltLoad", c_int32, POINTER(FilterLoadRequest))
fltSave = _bind(_filter, "fltSave", c_int32, POINTER(FilterSaveRequest))
fltPalettePath = _bind(_filter, "fltPalettePath", c_int32, c_char_p, c_char_p, c_uint32)

krnFileOpen = _bind(_kernel, "krnFileOpen", _uintptr, c_char_p, c_int32, c_int32)
krnFileClose = _bind(_kernel, "krnFileClose", c_int32, _uintptr)
kernelResolveReadPath = _bind(_kernel, "kernelResolveReadPath", c_int32, c_char_p, c_char_p, c_uint32)
createPalette = _bind(_kernel, "kernelCreatePalette", c_void_p, POINTER(LogPalette))
getPaletteEntries = _bind(
    _kernel, "kernelGetPaletteEntries", c_uint32, c_void_p, c_uint32, c_uint32, POINTER(PaletteEntry)
)
deletePalette = _bind(_kernel, "kernelDeletePalette", c_int32, c_void_p)
