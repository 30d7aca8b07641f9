// SPDX-License-Identifier: MIT
// Palette objects and movable global memory on Linux: the semantics of GDI's
// CreatePalette and GetPaletteEntries and of GlobalAlloc, GlobalLock,
// GlobalUnlock and GlobalFree.
#include "filter/platform.h"
#include "kernel_control.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// These tests drive palette objects and movable global memory through their handles, and use the
// kernel control calls to count live objects and to inject failures. The fixture resets that
// control state, notes the live counts, and after the test body requires the same counts again, so
// a test must release what it creates. Palette tests share a ramp of 256 distinct colours whose
// entries can be worked out from their index, which lets a wrong offset or a stray write show up
// as a wrong value.
LogPalette rampPalette(uint16_t numEntries) {
    LogPalette logPalette{};
    logPalette.version = 0x300;
    logPalette.numEntries = numEntries;
    // Fills the whole array whatever numEntries says, so a count of 257 is refused on the number
    // alone. The casts wrap modulo 256: entry 100 has blue 300 - 256 = 44.
    for (int i = 0; i < 256; ++i) {
        logPalette.entries[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                 static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i % 4)};
    }
    return logPalette;
}

bool sameEntry(const PaletteEntry& a, const PaletteEntry& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.flags == b.flags;
}

class PlatformObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        kctlReset();
        // The counts are a baseline, not assumed to be zero. Tests add their own objects to it, as
        // in globals_ + 1.
        palettes_ = kctlLivePalettes();
        globals_ = kctlLiveGlobalBlocks();
    }
    void TearDown() override {
        // Runs even when an ASSERT has ended the test body early, so an object left by such an
        // exit is reported too. The counts are read before kctlReset.
        EXPECT_EQ(kctlLivePalettes(), palettes_) << "a test left a palette";
        EXPECT_EQ(kctlLiveGlobalBlocks(), globals_) << "a test left a global block";
        kctlReset();
        kctlSetLogging(0);
    }
    int32_t palettes_ = 0;
    int32_t globals_ = 0;
};

TEST_F(PlatformObjects, CreatePaletteTakesVersion0x300And1To256Entries) {
    struct Case {
        uint16_t version;
        uint16_t numEntries;
        bool created;
    };
    // Both ends of the count range are tried from either side: 1 and 256 pass, 0 and 257 fail.
    // Version 0x301 with a valid count fails, so the version must match exactly and is not a
    // minimum.
    const Case cases[] = {{0x300, 256, true},  {0x300, 1, true},    {0x300, 0, false},
                          {0x300, 257, false}, {0x200, 256, false}, {0x301, 16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(c.numEntries));
        LogPalette logPalette = rampPalette(c.numEntries);
        logPalette.version = c.version;
        FltPaletteHandle palette = createPalette(&logPalette);
        EXPECT_EQ(palette != nullptr, c.created);
        EXPECT_EQ(kctlLivePalettes(), palettes_ + (c.created ? 1 : 0));
        // Each pass expects at most one palette above the baseline, so this one must go before the
        // next. In the refused cases the handle is null and the call has nothing to delete.
        deletePalette(palette);
    }
    EXPECT_EQ(createPalette(nullptr), nullptr);
}

TEST_F(PlatformObjects, GetPaletteEntriesCopiesWhatThePaletteHoldsFromStart) {
    const LogPalette logPalette = rampPalette(16);
    FltPaletteHandle palette = createPalette(&logPalette);
    ASSERT_NE(palette, nullptr);
    struct Case {
        uint32_t start;
        uint32_t count;
        uint32_t copied;
    };
    // The expected result is the smaller of count and 16 - start, or 0 once start reaches 16. From
    // start 10 a request for 256 gives 16 - 10 = 6, and from start 15 a request for 5 gives 1.
    const Case cases[] = {{0, 256, 16}, {0, 16, 16}, {0, 5, 5},   {10, 256, 6},
                          {15, 5, 1},   {16, 1, 0},  {300, 1, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
        // One slot more than the largest count asked for, so that a write past the requested range
        // is seen. The filler cannot be mistaken for a copied entry, because the ramp's flags stay
        // between 0 and 3.
        PaletteEntry entries[257];
        for (PaletteEntry& entry : entries) {
            entry = {0xEE, 0xEE, 0xEE, 0xEE};
        }
        EXPECT_EQ(getPaletteEntries(palette, c.start, c.count, entries), c.copied);
        for (uint32_t i = 0; i < 257; ++i) {
            PaletteEntry expected = i < c.copied ? logPalette.entries[c.start + i]
                                                 : PaletteEntry{0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_TRUE(sameEntry(entries[i], expected)) << "entry " << i;
        }
    }
    // Without an array: the number of entries held.
    EXPECT_EQ(getPaletteEntries(palette, 0, 256, nullptr), 16u);
    EXPECT_EQ(deletePalette(palette), 1);
}

TEST_F(PlatformObjects, ANullDeletedOrBogusPaletteGivesNothing) {
    const LogPalette logPalette = rampPalette(256);
    FltPaletteHandle deleted = createPalette(&logPalette);
    ASSERT_EQ(deletePalette(deleted), 1);
    PaletteEntry notAPalette[4] = {};
    // The last handle is the address of an ordinary array: readable memory that createPalette did
    // not return. A handle must therefore be recognised, not merely be non-null.
    for (FltPaletteHandle bad :
         {FltPaletteHandle{nullptr}, deleted, static_cast<FltPaletteHandle>(notAPalette)}) {
        PaletteEntry entries[256];
        entries[0] = {1, 2, 3, 4};
        EXPECT_EQ(getPaletteEntries(bad, 0, 256, entries), 0u);
        EXPECT_TRUE(sameEntry(entries[0], {1, 2, 3, 4}));
        EXPECT_EQ(deletePalette(bad), 0);
    }
}

TEST_F(PlatformObjects, APaletteKeepsItsOwnCopyOfTheEntries) {
    LogPalette logPalette = rampPalette(256);
    FltPaletteHandle palette = createPalette(&logPalette);
    // Changes the caller's array after creation. The palette must still return the ramp's entry 7,
    // which is {7, 248, 21, 3}.
    logPalette.entries[7] = {0, 0, 0, 0};
    PaletteEntry entry{};
    ASSERT_EQ(getPaletteEntries(palette, 7, 1, &entry), 1u);
    EXPECT_TRUE(sameEntry(entry, rampPalette(256).entries[7]));
    deletePalette(palette);
}

TEST_F(PlatformObjects, AGlobalBlockIsReachedThroughItsHandle) {
    GlobalBlock block = globalAlloc(GLOBAL_MOVEABLE, 1032);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kctlLiveGlobalBlocks(), globals_ + 1);
    auto* memory = static_cast<uint8_t*>(globalLock(block));
    ASSERT_NE(memory, nullptr);
    EXPECT_NE(static_cast<void*>(memory), block) << "a handle, not the memory";
    // Offsets 0 and 1031 are the first and last bytes of the 1032 requested. They are read again
    // after the block has been fully unlocked and locked anew, so the contents must outlast the
    // lock.
    memory[0] = 1;
    memory[1031] = 2;
    // Locks are counted. The count goes to 2 here, then the unlocks bring it to 1 and to 0. A
    // further unlock also returns 0, so that result does not tell a final unlock from a surplus
    // one.
    EXPECT_EQ(globalLock(block), memory) << "a second lock gives the same memory";
    EXPECT_EQ(globalUnlock(block), 1) << "still locked once";
    EXPECT_EQ(globalUnlock(block), 0) << "unlocked";
    EXPECT_EQ(globalUnlock(block), 0) << "not locked";
    auto* again = static_cast<uint8_t*>(globalLock(block));
    EXPECT_EQ(again[0], 1);
    EXPECT_EQ(again[1031], 2);
    globalUnlock(block);
    EXPECT_EQ(globalFree(block), nullptr);
    EXPECT_EQ(kctlLiveGlobalBlocks(), globals_);
}

TEST_F(PlatformObjects, AFreedOrBogusGlobalHandleIsRefused) {
    GlobalBlock freed = globalAlloc(GLOBAL_MOVEABLE, 16);
    ASSERT_EQ(globalFree(freed), nullptr);
    uint8_t notABlock[16] = {};
    for (GlobalBlock bad : {freed, static_cast<GlobalBlock>(notABlock)}) {
        EXPECT_EQ(globalLock(bad), nullptr);
        EXPECT_EQ(globalUnlock(bad), 0);
        EXPECT_EQ(globalFree(bad), bad) << "a failed free gives the handle back";
    }
    EXPECT_EQ(globalLock(nullptr), nullptr);
}

TEST_F(PlatformObjects, ALockedGlobalBlockIsFreedAllTheSame) {
    GlobalBlock block = globalAlloc(GLOBAL_MOVEABLE, 8);
    ASSERT_NE(globalLock(block), nullptr);
    // The lock count is still 1 here. Success is a null result, and the fixture's count then
    // confirms that the block is gone.
    EXPECT_EQ(globalFree(block), nullptr);
}

TEST_F(PlatformObjects, ANewGlobalBlockIsZeroedOnlyWhenAsked) {
    const uint32_t zeroInit = 0x40;
    for (uint32_t flags : {uint32_t{GLOBAL_MOVEABLE}, GLOBAL_MOVEABLE | zeroInit}) {
        GlobalBlock block = globalAlloc(flags, 1032);
        const auto* memory = static_cast<const uint8_t*>(globalLock(block));
        ASSERT_NE(memory, nullptr);
        size_t zeros = 0;
        for (size_t i = 0; i < 1032; ++i) {
            zeros += memory[i] == 0 ? 1 : 0;
        }
        // Without the flag not a single zero byte is accepted, so globalAlloc has to fill such a
        // block with something non-zero. This makes code that wrongly relies on zeroed memory show
        // itself.
        EXPECT_EQ(zeros, (flags & zeroInit) ? 1032u : 0u) << "flags " << flags;
        globalUnlock(block);
        globalFree(block);
    }
}

TEST_F(PlatformObjects, GlobalFaultsFailTheNthAllocationOrLock) {
    // The number 2 selects the second call of that service, counted separately for allocations and
    // locks. The first of each succeeds.
    kctlFailCall(SYS_GLOBAL_ALLOC, 2, 0);
    kctlFailCall(SYS_GLOBAL_LOCK, 2, 0);
    GlobalBlock first = globalAlloc(GLOBAL_MOVEABLE, 8);
    GlobalBlock second = globalAlloc(GLOBAL_MOVEABLE, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kctlLiveGlobalBlocks(), globals_ + 1);
    EXPECT_NE(globalLock(first), nullptr);
    EXPECT_EQ(globalLock(first), nullptr);
    // One lock succeeded, so one unlock reaches 0. Had the failed lock been counted, this would
    // return 1.
    EXPECT_EQ(globalUnlock(first), 0) << "the failed lock did not count";
    globalFree(first);
}

TEST_F(PlatformObjects, ACreatePaletteFaultFailsTheNthCreation) {
    const LogPalette logPalette = rampPalette(256);
    kctlFailCall(SYS_CREATE_PALETTE, 2, 0);
    FltPaletteHandle first = createPalette(&logPalette);
    FltPaletteHandle second = createPalette(&logPalette);
    FltPaletteHandle third = createPalette(&logPalette);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Only the second creation fails and the third works again, which leaves two palettes above
    // the baseline.
    EXPECT_EQ(kctlLivePalettes(), palettes_ + 2);
    deletePalette(first);
    deletePalette(third);
}

} // namespace
