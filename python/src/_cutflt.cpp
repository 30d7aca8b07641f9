// SPDX-License-Identifier: MIT
// The cutflt package's extension: CUT files and their palette files read,
// decoded and encoded in this process over the format core, with the
// interpreter's lock released while bytes are read and rows unpacked, so that
// threads decode side by side.
//
// The package's Python code opens and lists; every rule (the palette path,
// the case-variant choice, the records, the palette bytes, what to tell the
// user about a palette) comes from here, and here from src/format.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "default_palette.h"
#include "filter/platform.h"
#include "format/core_text.h"
#include "format/cut_image.h"
#include "format/messages.h"
#include "format/palette_format.h"
#include "platform/posix/host_file.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The interpreter's lock released for the life of the object: no Python
// object may be touched meanwhile.
class WithoutLock {
  public:
    WithoutLock() : state_(PyEval_SaveThread()) {}
    ~WithoutLock() { PyEval_RestoreThread(state_); }
    WithoutLock(const WithoutLock&) = delete;
    WithoutLock& operator=(const WithoutLock&) = delete;

  private:
    PyThreadState* state_;
};

PyObject* newReference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

// Far more than any palette file holds; what lies beyond is not read.
constexpr size_t PALETTE_READ_LIMIT = 1 << 20;

// The bytes of the files a thread reads are kept from one file to the next:
// a fresh buffer for each would be mapped and unmapped by malloc every time,
// and each unmapping stops every thread of the process. A file larger than
// KEPT_BUFFER_LIMIT gets a buffer of its own (*owned, for the caller to free).
constexpr size_t KEPT_BUFFER_LIMIT = size_t{16} << 20;

struct KeptBuffer {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    KeptBuffer() = default;
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;
    ~KeptBuffer() { free(bytes); }
};
thread_local KeptBuffer keptBuffer;

uint8_t* fileBuffer(size_t size, uint8_t** owned) {
    *owned = nullptr;
    const size_t wanted = size + 1;
    if (wanted > KEPT_BUFFER_LIMIT) {
        *owned = static_cast<uint8_t*>(malloc(wanted));
        return *owned;
    }
    if (keptBuffer.capacity < wanted) {
        void* grown = realloc(keptBuffer.bytes, wanted);
        if (grown == nullptr) {
            return nullptr;
        }
        keptBuffer.bytes = static_cast<uint8_t*>(grown);
        keptBuffer.capacity = wanted;
    }
    return keptBuffer.bytes;
}

// The pixels of an image Pillow copies into its own at once: a read-only
// buffer whose memory the thread that frees it keeps for its next image,
// so that decoding one image after another reuses the same pages instead of
// mapping fresh ones (which, unmapped again, interrupt every thread).
struct PixelBuffer {
    PyObject_HEAD uint8_t* bytes;
    size_t size;
    size_t capacity;
};

// Larger blocks are not kept.
constexpr size_t SPARE_BLOCK_LIMIT = size_t{256} << 20;

struct SpareBlock {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    SpareBlock() = default;
    SpareBlock(const SpareBlock&) = delete;
    SpareBlock& operator=(const SpareBlock&) = delete;
    ~SpareBlock() { free(bytes); }
};
thread_local SpareBlock spareBlock;

// A block of at least size bytes (its capacity in *capacity), or null.
uint8_t* takeBlock(size_t size, size_t* capacity) {
    if (spareBlock.bytes != nullptr && spareBlock.capacity >= size) {
        uint8_t* bytes = spareBlock.bytes;
        *capacity = spareBlock.capacity;
        spareBlock.bytes = nullptr;
        spareBlock.capacity = 0;
        return bytes;
    }
    *capacity = size > 0 ? size : 1;
    return static_cast<uint8_t*>(malloc(*capacity));
}

void giveBackBlock(uint8_t* bytes, size_t capacity) {
    if (capacity <= SPARE_BLOCK_LIMIT && capacity > spareBlock.capacity) {
        free(spareBlock.bytes);
        spareBlock.bytes = bytes;
        spareBlock.capacity = capacity;
    } else {
        free(bytes);
    }
}

int pixelBufferGet(PyObject* self, Py_buffer* view, int flags) {
    auto* buffer = reinterpret_cast<PixelBuffer*>(self);
    return PyBuffer_FillInfo(view, self, buffer->bytes, static_cast<Py_ssize_t>(buffer->size), 1,
                             flags);
}

void pixelBufferFree(PyObject* self) {
    auto* buffer = reinterpret_cast<PixelBuffer*>(self);
    giveBackBlock(buffer->bytes, buffer->capacity);
    Py_TYPE(self)->tp_free(self);
}

PyBufferProcs pixelBufferProcs = {pixelBufferGet, nullptr};
// The header as CPython's own static types start; the rest is set before
// PyType_Ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject pixelBufferType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Where the rows of read() go: a bytes object, or a pixel buffer.
uint8_t* pixelBytes(PyObject* pixels) {
    if (PyBytes_Check(pixels)) {
        return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(pixels));
    }
    return reinterpret_cast<PixelBuffer*>(pixels)->bytes;
}

// Grows the pixels to size bytes; false with an exception set (and pixels
// released) when there is no memory.
bool growPixels(PyObject** pixels, size_t size) {
    if (PyBytes_Check(*pixels)) {
        return _PyBytes_Resize(pixels, static_cast<Py_ssize_t>(size)) == 0;
    }
    auto* buffer = reinterpret_cast<PixelBuffer*>(*pixels);
    if (buffer->capacity < size) {
        void* grown = realloc(buffer->bytes, size);
        if (grown == nullptr) {
            Py_CLEAR(*pixels);
            PyErr_NoMemory();
            return false;
        }
        buffer->bytes = static_cast<uint8_t*>(grown);
        buffer->capacity = size;
    }
    buffer->size = size;
    return true;
}

// ---- The bytes a thread reads into next -------------------------------------

// Each read() that gives bytes leaves, in its thread's state, an empty bytes
// object the size of the image it gave (up to SPARE_BYTES_LIMIT). The
// thread's next read of an image no larger decodes into it in the same
// release of the interpreter's lock as the file's reading, instead of taking
// the lock back between the two to make the object: with many threads, each
// taking of the lock can wait for all the others.
constexpr size_t SPARE_BYTES_LIMIT = size_t{8} << 20;
PyObject* spareBytesKey = nullptr;

// The thread's spare bytes object (a new reference, taken from the thread's
// state), or null. With the lock.
PyObject* takeSpareBytes() {
    PyObject* state = PyThreadState_GetDict();
    PyObject* spare = state ? PyDict_GetItemWithError(state, spareBytesKey) : nullptr;
    if (spare == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    Py_INCREF(spare);
    if (PyDict_DelItem(state, spareBytesKey) != 0 || !PyBytes_CheckExact(spare) ||
        Py_REFCNT(spare) != 1) {
        PyErr_Clear();
        Py_DECREF(spare);
        return nullptr;
    }
    return spare;
}

// Puts spare (a reference the caller gives up, or null) back in the thread's
// state. With the lock.
void keepSpareBytes(PyObject* spare) {
    PyObject* state = spare ? PyThreadState_GetDict() : nullptr;
    if (state != nullptr && PyDict_SetItem(state, spareBytesKey, spare) != 0) {
        PyErr_Clear();
    }
    Py_XDECREF(spare);
}

// Leaves a new spare bytes object of size bytes for the thread's next read.
// With the lock, and no exception set.
void leaveSpareBytes(size_t size) {
    if (size == 0 || size > SPARE_BYTES_LIMIT) {
        return;
    }
    PyObject* spare = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (spare == nullptr) {
        PyErr_Clear();
        return;
    }
    keepSpareBytes(spare);
}

// A pixel buffer of size bytes over block (capacity bytes from takeBlock,
// which the buffer then owns), or null with an exception set.
PyObject* wrapPixelBlock(uint8_t* block, size_t capacity, size_t size) {
    if (block == nullptr) {
        return PyErr_NoMemory();
    }
    PixelBuffer* buffer = PyObject_New(PixelBuffer, &pixelBufferType);
    if (buffer == nullptr) {
        giveBackBlock(block, capacity);
        return nullptr;
    }
    buffer->bytes = block;
    buffer->capacity = capacity;
    buffer->size = size;
    return reinterpret_cast<PyObject*>(buffer);
}

// ---- Palette files ----------------------------------------------------------

// The converter's options go by these names in the messages.
constexpr const char* OPTION_PREFIX = "cutconv ";

// One palette file as read.
struct PaletteFile {
    std::string path;
    std::string openError; // set when it could not be read: "is a directory", ...
    bool read = false;     // false: openError says why
    PaletteFileKind kind = PAL_KIND_UNKNOWN;
    uint64_t size = 0;
    int colours = 0;         // entries held whole (JASC, RIFF: entries listed)
    uint16_t limit = 255;    // a CUT palette's stated maximum per channel
    bool withinLimit = true; // every channel of every entry at most limit
    std::string problem;     // a JASC or RIFF file that cannot be read as one: why
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
};

std::string systemMessage(int error) {
    return hostErrorText(error);
}

// Reads the palette file at path (regular files only, never blocking).
// False when it cannot be read, with openError set.
bool readPaletteAt(const char* path, PaletteFile& file) {
    file = PaletteFile{};
    file.path = path;
    const HostFile opened = openHostFile(path);
    if (opened.status != HOST_FILE_OPEN) {
        file.openError = hostFileProblem(opened, "cannot be read: ");
        return false;
    }
    file.size = opened.size;
    std::vector<uint8_t> bytes;
    const bool read = readHostFileStart(
        opened.fd, file.size < PALETTE_READ_LIMIT ? file.size : PALETTE_READ_LIMIT, bytes);
    const int code = errno;
    close(opened.fd);
    if (!read) {
        file.openError = "cannot be read: " + systemMessage(code);
        return false;
    }
    file.read = true;
    const PaletteBytesReading reading = readPaletteBytes(bytes.data(), bytes.size(), file.colors);
    file.kind = reading.kind;
    file.colours = static_cast<int>(reading.colours);
    file.limit = reading.limit;
    file.withinLimit = reading.withinLimit;
    file.problem = coreText([&](char* out, size_t capacity) {
        return paletteBytesProblem(reading, bytes.size(), out, capacity);
    });
    return true;
}

bool scalesColours(const PaletteFile& file) {
    return file.read && file.kind == PAL_KIND_CUT &&
           paletteScaleFrom(file.limit, file.colors) != 255;
}

// The file as the core's messages take it; state and expectedPath are the
// caller's to set for an image's own palette file.
CutPaletteReading readingOf(const PaletteFile& file) {
    CutPaletteReading reading{};
    reading.state = file.read ? CUT_PALETTE_READ : CUT_PALETTE_UNREADABLE;
    reading.kind = file.kind;
    reading.withinLimit = file.withinLimit;
    reading.scaled = scalesColours(file);
    reading.limit = file.limit;
    reading.colours = static_cast<uint32_t>(file.colours);
    reading.size = file.size;
    reading.expectedPath = file.path.c_str();
    reading.path = file.path.c_str();
    reading.openError = file.openError.c_str();
    reading.problem = file.problem.c_str();
    return reading;
}

// The colours an image is shown with, the palette file they came from (empty
// for none) and what to tell the user about them.
struct ColourPlan {
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
    std::string usedFile;
    std::vector<std::string> warnings;
    std::string error; // a palette named by the caller that cannot be used
};

void takeColours(const PaletteFile& file, const CutPaletteReading& reading, bool raw,
                 ColourPlan& plan) {
    const uint16_t from = scalesColours(file) && !raw ? file.limit : 255;
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        PaletteColor color = file.colors[i];
        if (from != 255) {
            color = {scalePaletteLevel(color.red, from), scalePaletteLevel(color.green, from),
                     scalePaletteLevel(color.blue, from)};
        }
        plan.colors[i] = color;
    }
    plan.usedFile = file.path;
    const std::string notes[] = {
        coreText([&](char* out, size_t capacity) {
            return cutShortPaletteWarning(reading, out, capacity);
        }),
        coreText([&](char* out, size_t capacity) {
            return cutPaletteScalingNote(reading, raw, OPTION_PREFIX, out, capacity);
        }),
    };
    for (const std::string& note : notes) {
        if (!note.empty()) {
            plan.warnings.push_back(note);
        }
    }
}

void fallbackColours(CutFallbackPalette fallback, PaletteColor colors[PAL_ENTRY_COUNT]) {
    if (fallback == CUT_FALLBACK_KERNEL_DEFAULT) {
        defaultPaletteColors(colors);
        return;
    }
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        colors[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
    }
}

// The plan for a palette named by the caller in place of the image's own.
void planGiven(const char* given, bool raw, ColourPlan& plan) {
    PaletteFile file;
    if (!readPaletteAt(given, file)) {
        plan.error = file.openError;
    } else if (file.kind == PAL_KIND_UNKNOWN) {
        plan.error = "not a palette file (CUT, JASC or RIFF): " + file.problem;
    } else if (!file.problem.empty()) {
        plan.error = std::string("a ") + paletteKindName(file.kind) +
                     " palette that cannot be read: " + file.problem;
    } else {
        CutPaletteReading reading = readingOf(file);
        reading.given = true;
        takeColours(file, reading, raw, plan);
    }
}

// The plan for an image's own palette file: found is the name the lookup
// reached (null when there is none), expected the name the path rule gives
// (null when the image's path is too long for it).
void planCompanion(const char* found, const char* expected, bool raw, ColourPlan& plan) {
    PaletteFile file;
    CutPaletteReading reading{};
    if (expected != nullptr && found != nullptr) {
        readPaletteAt(found, file);
        reading = readingOf(file);
    } else {
        reading = readingOf(file);
        reading.state = expected == nullptr ? CUT_PALETTE_TOO_LONG : CUT_PALETTE_MISSING;
    }
    reading.expectedPath = expected != nullptr ? expected : "";
    if (cutPaletteUsed(reading)) {
        takeColours(file, reading, raw, plan);
        return;
    }
    // No usable palette file: what the filter's load leaves the image with.
    const CutFallbackPalette fallback = cutFilterFallback(reading);
    fallbackColours(fallback, plan.colors);
    plan.warnings.push_back(coreText([&](char* out, size_t capacity) {
        return cutNoPaletteWarning(reading, fallback, OPTION_PREFIX, out, capacity);
    }));
}

// ---- Conversions between Python and C ----------------------------------------

// A path argument as bytes (str and os.PathLike through os.fsencode); null
// with an exception set otherwise. Py_None gives a new reference to None.
PyObject* fsBytes(PyObject* path) {
    if (path == Py_None) {
        Py_RETURN_NONE;
    }
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path, &bytes)) {
        return nullptr;
    }
    return bytes;
}

PyObject* decodedText(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- Module functions -----------------------------------------------------------

PyObject* palettePath(PyObject*, PyObject* arg) {
    PyObject* bytes = fsBytes(arg);
    if (bytes == nullptr) {
        return nullptr;
    }
    char palette[PAL_PATH_SIZE];
    const char* image = PyBytes_AS_STRING(bytes);
    const bool fits = static_cast<size_t>(PyBytes_GET_SIZE(bytes)) == strlen(image) &&
                      paletteFileName(image, palette, isLeadByte);
    Py_DECREF(bytes);
    if (!fits) {
        Py_RETURN_NONE;
    }
    return PyBytes_FromString(palette);
}

PyObject* chooseVariant(PyObject*, PyObject* args) {
    const char* wanted;
    PyObject* names;
    if (!PyArg_ParseTuple(args, "yO:choose_case_variant", &wanted, &names)) {
        return nullptr;
    }
    PyObject* sequence = PySequence_Fast(names, "names must be a sequence of bytes");
    if (sequence == nullptr) {
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    std::vector<const char*> pointers;
    pointers.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(sequence, i);
        if (!PyBytes_Check(name)) {
            Py_DECREF(sequence);
            PyErr_SetString(PyExc_TypeError, "names must be bytes");
            return nullptr;
        }
        pointers.push_back(PyBytes_AS_STRING(name));
    }
    const int chosen = chooseCaseVariant(wanted, pointers.data(), pointers.size());
    Py_DECREF(sequence);
    return PyLong_FromLong(chosen);
}

PyObject* header(PyObject*, PyObject* arg) {
    Py_buffer view;
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) != 0) {
        return nullptr;
    }
    CutHeader parsed{};
    const bool image = readCutImageHeader(static_cast<const uint8_t*>(view.buf),
                                          static_cast<size_t>(view.len), &parsed);
    PyBuffer_Release(&view);
    if (!image) {
        Py_RETURN_NONE;
    }
    return Py_BuildValue("(II)", parsed.width, parsed.height);
}

// The smallest record a row can have: its length word and one closing byte.
constexpr uint64_t SMALLEST_RECORD = CUT_LENGTH_SIZE + 1;

// Where and why a decode ended early, in the checker's words.
std::string faultPlace(const CutDecodeResult& result) {
    return coreText([&](char* out, size_t capacity) {
        if (isHeaderFault(result.fault)) {
            return cutFaultWords(result.fault, result.header.width, out, capacity);
        }
        return cutRowFaultText(result.rows, result.faultOffset, result.fault, result.header.width,
                               out, capacity);
    });
}

// The bytes of one CUT file, as read.
struct FileBytes {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    uint8_t* owned = nullptr; // a buffer of its own, to free
    Py_buffer view{};         // the caller's bytes
    bool haveView = false;
    int error = 0;           // errno of an open or read that failed
    bool notRegular = false; // a FIFO, a device, a socket

    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() {
        free(owned);
        if (haveView) {
            PyBuffer_Release(&view);
        }
    }
};

// Reads the whole of examined, a regular file open already, from its start
// into this thread's buffer. Called without the interpreter's lock.
void readExamined(const HostFile& examined, FileBytes& file) {
    if (examined.size > SIZE_MAX - 1) {
        file.notRegular = true;
        return;
    }
    uint8_t* buffer = fileBuffer(static_cast<size_t>(examined.size), &file.owned);
    if (buffer == nullptr) {
        file.error = ENOMEM;
        return;
    }
    const int64_t done = readHostFile(examined.fd, buffer, static_cast<size_t>(examined.size), 0);
    if (done < 0) {
        file.error = errno;
        return;
    }
    file.bytes = buffer;
    file.size = static_cast<size_t>(done);
}

// What an open or an examination that found no regular file leaves to say:
// the system's error, a directory's as EISDIR, or that it is no regular file.
void refuse(const HostFile& found, FileBytes& file) {
    if (found.errorCode != 0) {
        file.error = found.errorCode;
    } else if (found.status == HOST_FILE_DIRECTORY) {
        file.error = EISDIR;
    } else {
        file.notRegular = true;
    }
}

// Reads the whole of the caller's descriptor fd when it is a regular file.
// Without the lock.
void readWhole(int fd, FileBytes& file) {
    const HostFile examined = examineHostFile(fd);
    if (examined.status != HOST_FILE_OPEN) {
        refuse(examined, file);
        return;
    }
    readExamined(examined, file);
}

// Opens path for reading as the filter's kernel does (a FIFO or a device is
// refused, never waited on) and reads it whole. Without the lock.
void readPath(const char* path, FileBytes& file) {
    const HostFile opened = openHostFile(path);
    if (opened.status != HOST_FILE_OPEN) {
        refuse(opened, file);
        return;
    }
    readExamined(opened, file);
    close(opened.fd);
}

// Where an image's palette file stands before it is read: the name the
// path rule gives, and whether a lookup in the folder is needed (no file of
// exactly that name).
struct PaletteLookup {
    bool tooLong = true;
    char expected[PAL_PATH_SIZE] = "";
    bool found = false;
    bool listFolder = false;
};

// Without the lock.
PaletteLookup lookUpPalette(const char* imagePath) {
    PaletteLookup lookup;
    if (imagePath == nullptr || !paletteFileName(imagePath, lookup.expected, isLeadByte)) {
        return lookup;
    }
    lookup.tooLong = false;
    struct stat info {};
    if (stat(lookup.expected, &info) == 0) {
        lookup.found = true;
    } else {
        // As the kernel's lookup: only a name that is not there is looked for
        // in other letter cases; any other failure means there is none.
        lookup.listFolder = errno == ENOENT;
    }
    return lookup;
}

// What a decode gave, before any Python object is made.
struct Decoded {
    CutDecodeResult result{};
    std::string damage; // where and why the rows ended early (empty when complete)
};

// Decodes file into pixels (room for rowsRoom rows) and names the fault.
// Without the lock.
void decodeInto(const FileBytes& file, uint8_t* pixels, size_t rowsRoom, Decoded& decoded) {
    const size_t width = decoded.result.header.width;
    decoded.result = decodeCutImage(file.bytes, file.size, pixels, width, rowsRoom * width);
    if (decoded.result.end == CUT_DECODE_STOPPED) {
        // Only a file too short for its rows stops at the buffer's end: the
        // walk once more, without keeping the rows, names the fault.
        std::vector<uint8_t> line(width);
        decoded.result = decodeCutRows(
            file.bytes, file.size, line.data(),
            {nullptr, [](void*, uint32_t, const uint8_t*, uint16_t) { return true; }});
    }
    if (decoded.result.end != CUT_DECODE_COMPLETE) {
        decoded.damage = faultPlace(decoded.result);
    }
}

// The (red, green, blue) tuples of the last palette listed, entry by entry:
// images read one after another mostly share their colours, and a tuple is
// immutable, so the next list takes the same tuple where its entry has the
// same colour. Used with the lock held.
struct ColourTuples {
    PaletteColor colors[PAL_ENTRY_COUNT]{};
    PyObject* tuples[PAL_ENTRY_COUNT]{};
};
ColourTuples lastColours;

PyObject* colourTuple(const PaletteColor& color) {
    PyObject* tuple = PyTuple_New(3);
    if (tuple == nullptr) {
        return nullptr;
    }
    const uint8_t channels[3] = {color.red, color.green, color.blue};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* value = PyLong_FromLong(channels[i]);
        if (value == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, value);
    }
    return tuple;
}

PyObject* colourList(const PaletteColor colors[PAL_ENTRY_COUNT]) {
    PyObject* list = PyList_New(PAL_ENTRY_COUNT);
    if (list == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        PyObject*& kept = lastColours.tuples[i];
        PaletteColor& keptColor = lastColours.colors[i];
        if (kept == nullptr || keptColor.red != colors[i].red ||
            keptColor.green != colors[i].green || keptColor.blue != colors[i].blue) {
            PyObject* colour = colourTuple(colors[i]);
            if (colour == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            Py_XSETREF(kept, colour);
            keptColor = colors[i];
        }
        Py_INCREF(kept);
        PyList_SET_ITEM(list, i, kept);
    }
    return list;
}

PyObject* textList(const std::vector<std::string>& texts) {
    PyObject* list = PyList_New(0);
    for (const std::string& text : texts) {
        PyObject* item = list ? decodedText(text) : nullptr;
        if (item == nullptr || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_XDECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

PyObject* bytesOrNone(const std::string& text) {
    if (text.empty()) {
        return newReference(Py_None);
    }
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// (colours, palette file used, warnings) of a plan, or for a palette named
// by the caller that cannot be used ValueError(why, "palette").
PyObject* planValues(const ColourPlan& plan) {
    if (!plan.error.empty()) {
        PyObject* error = Py_BuildValue("(Ns)", decodedText(plan.error), "palette");
        if (error != nullptr) {
            PyErr_SetObject(PyExc_ValueError, error);
            Py_DECREF(error);
        }
        return nullptr;
    }
    return Py_BuildValue("(NNN)", colourList(plan.colors), bytesOrNone(plan.usedFile),
                         textList(plan.warnings));
}

// The rows a file of size bytes can hold at most, up to its header's height:
// what memory is sized to before the rows are decoded.
size_t rowsToHold(const CutHeader& header, size_t size) {
    const uint64_t rowsHeld = (size - CUT_HEADER_SIZE) / SMALLEST_RECORD;
    return rowsHeld < header.height ? static_cast<size_t>(rowsHeld) : header.height;
}

// Decodes the file's rows into pixels (room for rowsRoom rows) and, when the
// image is kept (complete, or salvaged with a row), plans its colours: the
// palette file given, or the image's own by the path rule. Without the lock.
void decodeAndPlan(const FileBytes& file, uint8_t* pixels, size_t rowsRoom, bool salvage,
                   const char* given, bool raw, const char* imagePath, Decoded& decoded,
                   ColourPlan& plan, PaletteLookup& lookup) {
    decodeInto(file, pixels, rowsRoom, decoded);
    const bool kept =
        decoded.result.end == CUT_DECODE_COMPLETE || (salvage && decoded.result.rows > 0);
    if (kept && given != nullptr) {
        planGiven(given, raw, plan);
    } else if (kept) {
        lookup = lookUpPalette(imagePath);
        if (!lookup.listFolder) {
            planCompanion(lookup.found ? lookup.expected : nullptr,
                          lookup.tooLong ? nullptr : lookup.expected, raw, plan);
        }
    }
}

// read(source, name, image_path, salvage=False, fill=0, palette=None,
// raw=False): one CUT image and its colours, read and decoded with the lock
// released. source is the file's path (bytes), an open descriptor (read from
// its start) or its bytes (any other buffer); name is the file as errors name
// it; image_path (bytes or None) the path the palette rule starts from;
// palette a palette file (bytes) to use instead of the image's own; scratch
// gives the pixels as a read-only buffer to copy at once (Pillow), not bytes.
//
// Returns (width, height, pixels, rows, damage, colours, header height):
// pixels the width x height indices, rows the rows the file gave, damage
// where and why it gave no more (None when complete), colours (list of 256
// (red, green, blue), palette file used or None, [warnings]) or, when the
// image's palette file has no file of exactly its name, (None, expected
// name): the caller lists the folder and asks colours(). With salvage, the
// rows after the damage are filled with fill, up to the header's height
// when the file's records go on (or keep_height), else height is the rows
// it gave. A file that is not a whole CUT image raises ValueError (with
// salvage, only one that gives no row); one that cannot be opened, OSError.
PyObject* read(PyObject*, PyObject* args, PyObject* keywords) {
    static const char* names[] = {"source",  "name", "image_path", "salvage",     "fill",
                                  "palette", "raw",  "scratch",    "keep_height", nullptr};
    PyObject* source;
    PyObject* name;
    PyObject* imagePathArg;
    int salvage = 0;
    int fill = 0;
    PyObject* paletteArg = Py_None;
    int raw = 0;
    int scratch = 0;
    int keepHeight = 0;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "OOO|piOppp:read", const_cast<char**>(names),
                                     &source, &name, &imagePathArg, &salvage, &fill, &paletteArg,
                                     &raw, &scratch, &keepHeight)) {
        return nullptr;
    }
    if (fill < 0 || fill > 255) {
        PyErr_SetString(PyExc_ValueError, "fill is an index from 0 to 255");
        return nullptr;
    }
    if ((imagePathArg != Py_None && !PyBytes_Check(imagePathArg)) ||
        (paletteArg != Py_None && !PyBytes_Check(paletteArg))) {
        PyErr_SetString(PyExc_TypeError, "image_path and palette are bytes or None");
        return nullptr;
    }
    const char* imagePath = imagePathArg == Py_None ? nullptr : PyBytes_AS_STRING(imagePathArg);
    const char* given = paletteArg == Py_None ? nullptr : PyBytes_AS_STRING(paletteArg);

    FileBytes file;
    int fd = -1;
    const char* path = nullptr;
    if (PyLong_Check(source)) {
        const long number = PyLong_AsLong(source);
        if (number < 0 || number > INT32_MAX) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "not a file descriptor");
            }
            return nullptr;
        }
        fd = static_cast<int>(number);
    } else if (PyBytes_Check(source)) {
        path = PyBytes_AS_STRING(source);
    } else {
        if (PyObject_GetBuffer(source, &file.view, PyBUF_SIMPLE) != 0) {
            return nullptr;
        }
        file.haveView = true;
        file.bytes = static_cast<const uint8_t*>(file.view.buf);
        file.size = static_cast<size_t>(file.view.len);
    }

    // The file is read, and its rows decoded, in one release of the lock
    // when the pixels have somewhere to go at once: the block a Pillow read
    // copies from, or the bytes object the thread's last read left.
    PyObject* spare = scratch ? nullptr : takeSpareBytes();
    uint8_t* spareBytes = spare ? reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(spare)) : nullptr;
    const size_t spareSize = spare ? static_cast<size_t>(PyBytes_GET_SIZE(spare)) : 0;
    CutHeader header{};
    bool image;
    size_t rowsRoom = 0;
    uint8_t* block = nullptr;
    size_t blockCapacity = 0;
    Decoded decoded;
    ColourPlan plan;
    PaletteLookup lookup;
    bool done = false;
    {
        WithoutLock unlocked;
        if (path != nullptr) {
            readPath(path, file);
        } else if (fd >= 0) {
            readWhole(fd, file);
        }
        image = readCutImageHeader(file.bytes, file.size, &header);
        decoded.result.header = header;
        if (image) {
            rowsRoom = rowsToHold(header, file.size);
            const size_t size = rowsRoom * header.width;
            uint8_t* into = nullptr;
            if (scratch) {
                block = takeBlock(size, &blockCapacity);
                into = block;
            } else if (spareSize >= size) {
                into = spareBytes;
            }
            if (into != nullptr) {
                decodeAndPlan(file, into, rowsRoom, salvage != 0, given, raw != 0, imagePath,
                              decoded, plan, lookup);
                done = true;
            }
        }
    }
    if (file.error != 0 || file.notRegular || !image) {
        keepSpareBytes(spare);
        if (block != nullptr) {
            giveBackBlock(block, blockCapacity);
        }
    }
    if (file.error != 0) {
        errno = file.error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    }
    if (file.notRegular) {
        PyErr_SetString(PyExc_ValueError, "is not a regular file");
        return nullptr;
    }
    if (!image) {
        PyErr_Format(PyExc_ValueError, "%s",
                     faultPlace(decodeCutImage(file.bytes, file.size, nullptr, 0, 0)).c_str());
        return nullptr;
    }

    // Memory follows the bytes the file holds: the rows it can hold at most,
    // not what its header claims. A complete file gets its buffer at once,
    // and the pixels are decoded into the bytes object returned.
    const size_t width = header.width;
    const size_t height = header.height;
    PyObject* pixels = nullptr;
    if (scratch) {
        pixels = wrapPixelBlock(block, blockCapacity, rowsRoom * width);
    } else if (done) {
        pixels = spare;
        if (spareSize != rowsRoom * width &&
            _PyBytes_Resize(&pixels, static_cast<Py_ssize_t>(rowsRoom * width)) != 0) {
            pixels = nullptr;
        }
    } else {
        Py_XDECREF(spare);
        pixels = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rowsRoom * width));
        if (pixels != nullptr) {
            WithoutLock unlocked;
            decodeAndPlan(file, pixelBytes(pixels), rowsRoom, salvage != 0, given, raw != 0,
                          imagePath, decoded, plan, lookup);
        }
    }
    if (pixels == nullptr) {
        return nullptr;
    }
    const CutDecodeResult& result = decoded.result;
    if (result.end != CUT_DECODE_COMPLETE && (!salvage || result.rows == 0)) {
        Py_DECREF(pixels);
        PyErr_Format(PyExc_ValueError, salvage ? "%s: no row could be recovered" : "%s",
                     decoded.damage.c_str());
        return nullptr;
    }
    // A salvage fills the rows after the damage, as the converter's does: no
    // more than the file has records for (a file whose records end early is
    // cut to the rows it gave), unless the caller keeps the header's height.
    size_t outHeight = height;
    if (result.end != CUT_DECODE_COMPLETE) {
        const bool recordsEnd = !isRowFault(result.fault) && !isHeaderFault(result.fault);
        if (recordsEnd && !keepHeight) {
            outHeight = result.rows;
        }
        if (!growPixels(&pixels, outHeight * width)) {
            return nullptr;
        }
        uint8_t* rows = pixelBytes(pixels);
        const size_t delivered = static_cast<size_t>(result.rows) * width;
        WithoutLock unlocked;
        memset(rows + delivered, fill, outHeight * width - delivered);
    }
    PyObject* colours =
        lookup.listFolder ? Py_BuildValue("(Oy)", Py_None, lookup.expected) : planValues(plan);
    if (colours == nullptr) {
        Py_DECREF(pixels);
        return nullptr;
    }
    PyObject* damage = decoded.damage.empty() ? newReference(Py_None) : decodedText(decoded.damage);
    if (!scratch) {
        leaveSpareBytes(outHeight * width);
    }
    return Py_BuildValue("(InNINNI)", header.width, static_cast<Py_ssize_t>(outHeight), pixels,
                         result.rows, damage, colours, header.height);
}

// colours(found, expected, given, raw): the image's colours, for read() when
// the palette file's folder had to be listed: found and expected as
// planCompanion takes them (bytes or None), given a palette file named by the
// caller (None for the image's own). Returns them as read() does.
PyObject* colours(PyObject*, PyObject* args) {
    PyObject* foundArg;
    PyObject* expectedArg;
    PyObject* givenArg;
    int raw = 0;
    if (!PyArg_ParseTuple(args, "OOO|p:colours", &foundArg, &expectedArg, &givenArg, &raw)) {
        return nullptr;
    }
    PyObject* found = fsBytes(foundArg);
    PyObject* expected = found ? fsBytes(expectedArg) : nullptr;
    PyObject* given = expected ? fsBytes(givenArg) : nullptr;
    if (given == nullptr) {
        Py_XDECREF(found);
        Py_XDECREF(expected);
        return nullptr;
    }
    auto text = [](PyObject* bytes) -> const char* {
        return bytes == Py_None ? nullptr : PyBytes_AS_STRING(bytes);
    };
    ColourPlan plan;
    {
        WithoutLock unlocked;
        if (text(given) != nullptr) {
            planGiven(text(given), raw != 0, plan);
        } else {
            planCompanion(text(found), text(expected), raw != 0, plan);
        }
    }
    Py_DECREF(found);
    Py_DECREF(expected);
    Py_DECREF(given);
    return planValues(plan);
}

// encode(pixels, width, height, rgb): the CUT file and the palette file of a
// width x height image (pixels: its indices, rows top to bottom) with the
// colours rgb (up to 256 red, green, blue byte triples; the rest black), as
// (cut bytes, palette bytes). ValueError when the size cannot be saved.
PyObject* encode(PyObject*, PyObject* args) {
    Py_buffer pixels;
    unsigned int width;
    unsigned int height;
    Py_buffer rgb;
    if (!PyArg_ParseTuple(args, "y*IIy*:encode", &pixels, &width, &height, &rgb)) {
        return nullptr;
    }
    auto release = [&] {
        PyBuffer_Release(&pixels);
        PyBuffer_Release(&rgb);
    };
    if (!isSavableSize(width, height)) {
        release();
        PyErr_Format(PyExc_ValueError, "a CUT file holds 1 to %d by 1 to %d pixels, not %u x %u",
                     CUT_MAX_SAVE_WIDTH, CUT_MAX_HEIGHT, width, height);
        return nullptr;
    }
    if (static_cast<uint64_t>(pixels.len) != static_cast<uint64_t>(width) * height ||
        rgb.len > 3 * PAL_ENTRY_COUNT || rgb.len % 3 != 0) {
        release();
        PyErr_SetString(PyExc_ValueError, "the pixels or the colours do not fit the size");
        return nullptr;
    }
    PaletteColor colors[PAL_ENTRY_COUNT] = {};
    const auto* triples = static_cast<const uint8_t*>(rgb.buf);
    for (Py_ssize_t i = 0; i < rgb.len / 3; ++i) {
        colors[i] = {triples[3 * i], triples[3 * i + 1], triples[3 * i + 2]};
    }
    const uint64_t capacity = maxCutFileSize(width, height) + 1;
    PyObject* cut = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    PyObject* palette = PyBytes_FromStringAndSize(nullptr, PAL_FILE_SIZE);
    if (cut == nullptr || palette == nullptr) {
        Py_XDECREF(cut);
        Py_XDECREF(palette);
        release();
        return nullptr;
    }
    CutEncodeResult result;
    {
        WithoutLock unlocked;
        result = encodeCutImage(static_cast<const uint8_t*>(pixels.buf), width, width, height,
                                CUT_CLOSE_AS_PACKED,
                                reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(cut)), capacity);
        writePaletteFileBytes(colors, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(palette)));
    }
    release();
    if (result.status != CUT_ENCODE_OK ||
        _PyBytes_Resize(&cut, static_cast<Py_ssize_t>(result.size)) != 0) {
        Py_XDECREF(cut);
        Py_DECREF(palette);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "the image cannot be encoded");
        }
        return nullptr;
    }
    return Py_BuildValue("(NN)", cut, palette);
}

PyMethodDef methods[] = {
    {"palette_path", palettePath, METH_O,
     "palette_path(image_path) -> bytes or None: the palette file name the path rule gives."},
    {"choose_case_variant", chooseVariant, METH_VARARGS,
     "choose_case_variant(wanted, names) -> index of the name a case-insensitive lookup reads, or "
     "-1."},
    {"header", header, METH_O,
     "header(data) -> (width, height) or None: the image a file's first bytes describe."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read)),
     METH_VARARGS | METH_KEYWORDS,
     "read(source, name, image_path, salvage=False, fill=0, palette=None, raw=False) -> "
     "(width, height, pixels, rows, damage, colours)."},
    {"colours", colours, METH_VARARGS,
     "colours(found, expected, given, raw=False) -> (colours, palette file used, warnings)."},
    {"encode", encode, METH_VARARGS,
     "encode(pixels, width, height, rgb) -> (cut bytes, palette bytes)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "cutflt._cutflt",
    "CUT images and palette files over the format core, decoded without the interpreter's lock.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__cutflt(void) {
    pixelBufferType.tp_name = "cutflt._cutflt.PixelBuffer";
    pixelBufferType.tp_basicsize = sizeof(PixelBuffer);
    pixelBufferType.tp_flags = Py_TPFLAGS_DEFAULT;
    pixelBufferType.tp_doc = "Pixels to copy at once; their memory is reused for the next image.";
    pixelBufferType.tp_dealloc = pixelBufferFree;
    pixelBufferType.tp_as_buffer = &pixelBufferProcs;
    if (PyType_Ready(&pixelBufferType) != 0) {
        return nullptr;
    }
    spareBytesKey = PyUnicode_InternFromString("cutflt._cutflt.spare_bytes");
    if (spareBytesKey == nullptr) {
        return nullptr;
    }
    return PyModule_Create(&module);
}
