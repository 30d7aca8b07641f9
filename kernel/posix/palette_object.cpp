// SPDX-License-Identifier: MIT
// Palette objects of the stand-in system, with the semantics of GDI's
// CreatePalette, GetPaletteEntries and DeleteObject. A handle is the address
// of a heap object; live objects are kept in a registry so that a bogus or
// deleted handle is refused instead of dereferenced. The kernel's default
// palette is a stock object, as GDI has them: one, never deleted.
#include "live_registry.h"
#include "qzcore.h"
#include "test_hooks.h"

#include <atomic>
#include <new>
#include <string.h>

namespace {

constexpr uint16_t LOG_PALETTE_VERSION = 0x300;
constexpr uint16_t MAX_PALETTE_ENTRIES = 256;

struct PaletteObject {
    uint16_t numEntries;
    PaletteEntry entries[MAX_PALETTE_ENTRIES];
};

LiveRegistry<PaletteObject> livePalettes(LIVE_PALETTES);

// The stock object (the kernel's default palette): outside the registry and
// its count, never deleted.
std::atomic<PaletteObject*> stockPalette{nullptr};

bool validLogPalette(const LogPalette* logPalette) {
    return logPalette != nullptr && logPalette->version == LOG_PALETTE_VERSION &&
           logPalette->numEntries >= 1 && logPalette->numEntries <= MAX_PALETTE_ENTRIES;
}

PaletteObject* newPalette(const LogPalette* logPalette) {
    auto* palette = new (std::nothrow) PaletteObject{};
    if (palette != nullptr) {
        palette->numEntries = logPalette->numEntries;
        memcpy(palette->entries, logPalette->entries, palette->numEntries * sizeof(PaletteEntry));
    }
    return palette;
}

} // namespace

// Made once, by the kernel's default palette call, which holds its lock.
FltPaletteHandle createStockPalette(const LogPalette* logPalette) {
    if (stockPalette.load() == nullptr && validLogPalette(logPalette)) {
        stockPalette.store(newPalette(logPalette));
    }
    return stockPalette.load();
}

extern "C" {

KRN_EXPORT FltPaletteHandle kernelCreatePalette(const LogPalette* logPalette) {
    InjectedFault fault = takeFault(SYS_CREATE_PALETTE);
    PaletteObject* palette = nullptr;
    if (!fault.armed && validLogPalette(logPalette)) {
        palette = newPalette(logPalette);
    }
    if (palette != nullptr) {
        livePalettes.add(palette);
    }
    logCall(SYS_CREATE_PALETTE, logArg(logPalette), 0, 0, reinterpret_cast<intptr_t>(palette));
    return palette;
}

KRN_EXPORT uint32_t kernelGetPaletteEntries(FltPaletteHandle palette, uint32_t start,
                                            uint32_t count, PaletteEntry* entries) {
    takeFault(SYS_GET_PALETTE_ENTRIES);
    uint32_t copied = 0;
    // Copied with the registry locked: a palette deleted by another thread
    // meanwhile must not be read after it is gone.
    auto copy = [&](const PaletteObject* object) {
        if (entries == nullptr) {
            // As GDI: without an array, the number of entries the palette holds.
            copied = object->numEntries;
        } else if (start < object->numEntries) {
            uint32_t available = object->numEntries - start;
            copied = count < available ? count : available;
            memcpy(entries, object->entries + start, copied * sizeof(PaletteEntry));
        }
    };
    if (palette != nullptr && palette == stockPalette.load()) {
        copy(stockPalette.load());
    } else {
        livePalettes.withLive(palette, copy);
    }
    logCall(SYS_GET_PALETTE_ENTRIES, logArg(palette), logArg(start), logArg(count),
            static_cast<intptr_t>(copied));
    return copied;
}

KRN_EXPORT int32_t kernelDeletePalette(FltPaletteHandle palette) {
    takeFault(SYS_DELETE_PALETTE);
    // As GDI with a stock object: the delete succeeds and leaves it alone.
    const bool stock = palette != nullptr && palette == stockPalette.load();
    PaletteObject* object = stock ? nullptr : livePalettes.remove(palette);
    delete object;
    int32_t result = stock || object != nullptr ? 1 : 0;
    logCall(SYS_DELETE_PALETTE, logArg(palette), 0, 0, result);
    return result;
}

} // extern "C"
