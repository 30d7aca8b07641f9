// SPDX-License-Identifier: MIT
// The stand-in kernel's memory blocks, default palette and test controls: the
// call log, injected faults and the counts of what is held.
#include "filter/platform.h"
#include "kernel_control.h"
#include "qzcore.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Copies the whole log out first, so that calls a test makes afterwards, such as its cleanup, do
// not change what it compares. An index below the count must give 1.
std::vector<KrnCall> logEntries() {
    std::vector<KrnCall> calls(static_cast<size_t>(kctlLogCount()));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(kctlLogEntry(static_cast<int32_t>(i), &calls[i]), 1);
    }
    return calls;
}

// Pointers, handles and counts all compare as uintptr_t, and the result is signed because a
// service may give -1. The service number is in each message because a failure is reported at
// these lines, not at the caller's.
void expectCall(const KrnCall& call, int32_t service, uintptr_t arg0, uintptr_t arg1,
                uintptr_t arg2, intptr_t result) {
    EXPECT_EQ(call.service, service);
    EXPECT_EQ(call.args[0], arg0) << "service " << service;
    EXPECT_EQ(call.args[1], arg1) << "service " << service;
    EXPECT_EQ(call.args[2], arg2) << "service " << service;
    EXPECT_EQ(call.result, result) << "service " << service;
}

uintptr_t address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// Every test starts from a reset, so log index 0 is the test's own first call and the nth call of
// a fault counts from the start of the test.
class KernelControls : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        kctlReset();
    }
    void TearDown() override {
        // The reset comes first because it also turns logging on: SetUp calls nothing else, yet
        // the tests find their calls logged. In the other order logging would stay on after the
        // test.
        kctlReset();
        kctlSetLogging(0);
        TempDirTest::TearDown();
    }
    KrnHandle openForReading(const std::string& name) {
        return krnFileOpen(path(name).c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    }
};

TEST_F(KernelControls, TheLogRecordsEveryServiceWithArgumentsAndResult) {
    writeFile(path("a.cut"), {1, 2, 3, 4, 5});
    // The log is compared by address, so the name must stay in one string. The text of a temporary
    // would be gone by the time of the comparison.
    std::string name = path("a.cut");
    KrnHandle handle = krnFileOpen(name.c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    uint8_t buffer[8];
    // Asks for 8 bytes of a 5-byte file. The log must show both numbers, 8 as the argument and 5
    // as the result.
    krnFileRead(handle, buffer, 8);
    // The read left the position at 5, so going back 2 gives 3, the result expected in the log.
    krnFileSeek(handle, -2, KRN_SEEK_CURRENT);
    // The handle is open for reading only, so this writes 0 bytes. A call that fails is logged
    // like one that succeeds.
    krnFileWrite(handle, buffer, 1);
    krnFileClose(handle);
    void* block = krnMemAlloc(100);
    krnMemFree(block);
    FltPaletteHandle palette = krnDefaultPalette(8);
    BitmapDescriptor bitmap{};
    krnPrepareBitmap(nullptr, &bitmap, 0);

    std::vector<KrnCall> calls = logEntries();
    // An assertion that ends the test, since the lines below index the vector up to 8.
    ASSERT_EQ(calls.size(), 9u);
    expectCall(calls[0], KRN_FILE_OPEN, address(name.c_str()), 0, 0x100,
               static_cast<intptr_t>(handle));
    expectCall(calls[1], KRN_FILE_READ, handle, address(buffer), 8, 5);
    // A negative offset is compared as the unsigned value of the same width, hence the cast of -2.
    expectCall(calls[2], KRN_FILE_SEEK, handle, static_cast<uintptr_t>(-2), 1, 3);
    expectCall(calls[3], KRN_FILE_WRITE, handle, address(buffer), 1, 0);
    expectCall(calls[4], KRN_FILE_CLOSE, handle, 0, 0, 0);
    expectCall(calls[5], KRN_MEM_ALLOC, 100, 0, 0, static_cast<intptr_t>(address(block)));
    expectCall(calls[6], KRN_MEM_FREE, address(block), 0, 0, 0);
    // The default palette shows as itself, not as the palette object it makes.
    expectCall(calls[7], KRN_DEFAULT_PALETTE, 8, 0, 0, static_cast<intptr_t>(address(palette)));
    expectCall(calls[8], KRN_PREPARE_BITMAP, 0, address(&bitmap), 0, 1);
    KrnCall call{};
    // Nine entries have the indexes 0 to 8, so 9 is the first one past the end. A bad index or a
    // null destination gives 0.
    EXPECT_EQ(kctlLogEntry(9, &call), 0);
    EXPECT_EQ(kctlLogEntry(-1, &call), 0);
    EXPECT_EQ(kctlLogEntry(0, nullptr), 0);
    deletePalette(palette);
}

TEST_F(KernelControls, PlatformCallsAreLoggedToo) {
    GlobalBlock block = globalAlloc(GLOBAL_MOVEABLE, 1032);
    auto* logPalette = static_cast<LogPalette*>(globalLock(block));
    ASSERT_NE(logPalette, nullptr);
    logPalette->version = 0x300;
    logPalette->numEntries = 256;
    // The palette is made while the block is still locked, because logPalette points into it. The
    // entries are read only after the block is freed, so the palette cannot depend on that memory.
    FltPaletteHandle palette = createPalette(logPalette);
    globalUnlock(block);
    globalFree(block);
    PaletteEntry entries[256];
    // Starting at entry 3, only 256 - 3 = 253 of the 300 entries asked for exist, and 253 is the
    // result the log must show. The colours were never set, so only the count is checked.
    getPaletteEntries(palette, 3, 300, entries);
    deletePalette(palette);

    std::vector<KrnCall> calls = logEntries();
    ASSERT_EQ(calls.size(), 7u);
    expectCall(calls[0], SYS_GLOBAL_ALLOC, 2, 1032, 0, static_cast<intptr_t>(address(block)));
    expectCall(calls[1], SYS_GLOBAL_LOCK, address(block), 0, 0,
               static_cast<intptr_t>(address(logPalette)));
    expectCall(calls[2], SYS_CREATE_PALETTE, address(logPalette), 0, 0,
               static_cast<intptr_t>(address(palette)));
    expectCall(calls[3], SYS_GLOBAL_UNLOCK, address(block), 0, 0, 0);
    expectCall(calls[4], SYS_GLOBAL_FREE, address(block), 0, 0, 0);
    expectCall(calls[5], SYS_GET_PALETTE_ENTRIES, address(palette), 3, 300, 253);
    expectCall(calls[6], SYS_DELETE_PALETTE, address(palette), 0, 0, 1);
}

TEST_F(KernelControls, ResetEmptiesTheLogAndLoggingCanBeTurnedOff) {
    krnPrepareBitmap(nullptr, nullptr, 0);
    EXPECT_EQ(kctlLogCount(), 1);
    kctlSetLogging(0);
    krnPrepareBitmap(nullptr, nullptr, 0);
    // Turning logging off drops new calls but keeps the old entries. After it is turned on again
    // the next call is added to them, giving 2 rather than 1.
    EXPECT_EQ(kctlLogCount(), 1);
    kctlSetLogging(1);
    krnPrepareBitmap(nullptr, nullptr, 0);
    EXPECT_EQ(kctlLogCount(), 2);
    kctlReset();
    EXPECT_EQ(kctlLogCount(), 0);
}

// The nth call since the reset fails, the others do not; a fault stays armed
// with logging off, and a reset disarms it and restarts the count.
TEST_F(KernelControls, AnOpenFaultFailsTheNthOpenOnly) {
    writeFile(path("a.cut"), {1});
    kctlSetLogging(0);
    kctlFailCall(KRN_FILE_OPEN, 2, 0);
    // Counts are compared with a starting value, so a file held elsewhere in the process does not
    // matter. The failed open must add nothing: three opens, two files.
    int32_t files = kctlOpenFiles();
    KrnHandle first = openForReading("a.cut");
    KrnHandle second = openForReading("a.cut");
    KrnHandle third = openForReading("a.cut");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_NE(third, 0u);
    EXPECT_EQ(kctlOpenFiles(), files + 2);
    krnFileClose(first);
    krnFileClose(third);

    kctlFailCall(KRN_FILE_OPEN, 5, 0);
    kctlReset();
    // Six opens go past the fifth, where the fault would have fired had the reset not disarmed it.
    for (int i = 0; i < 6; ++i) {
        KrnHandle handle = openForReading("a.cut");
        EXPECT_NE(handle, 0u) << "open " << i + 1;
        krnFileClose(handle);
    }
}

TEST_F(KernelControls, AReadFaultDeliversTheNextBytesOfTheFileAsAsked) {
    const std::vector<uint8_t> content = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    writeFile(path("a.cut"), content);
    struct Case {
        int32_t delivered;
        uint32_t count;
        int32_t expected;
    };
    // KCTL_SHORT delivers half of what is asked, rounded down: 7 gives 3 and 1 gives 0. A number
    // above the count is cut to the count, so 20 of 6 gives 6.
    const Case cases[] = {
        {0, 6, 0}, {3, 6, 3}, {KCTL_SHORT, 7, 3}, {KCTL_SHORT, 1, 0}, {20, 6, 6}, {5, 12, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("delivered " + std::to_string(c.delivered) + " of " + std::to_string(c.count));
        kctlReset();
        // The fault is on the second read. The first takes one byte, so the faulty one starts at
        // offset 1 and would show bytes taken from the wrong place.
        kctlFailCall(KRN_FILE_READ, 2, c.delivered);
        KrnHandle handle = openForReading("a.cut");
        uint8_t first = 0;
        ASSERT_EQ(krnFileRead(handle, &first, 1), 1);
        // 0xEE does not occur in the content (10 to 21), so a byte written past those delivered is
        // noticed.
        std::vector<uint8_t> buffer(c.count, 0xEE);
        EXPECT_EQ(krnFileRead(handle, buffer.data(), c.count), c.expected);
        for (size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i],
                      static_cast<int32_t>(i) < c.expected ? content[1 + i] : uint8_t{0xEE});
        }
        // The position moves by what was delivered, not by what was asked. With 3 of 6 delivered
        // it is 1 + 3 = 4, and the next read gives content[4], which is 14.
        EXPECT_EQ(krnFileSeek(handle, 0, KRN_SEEK_CURRENT), 1 + c.expected);
        // The third read is whole again.
        uint8_t next = 0;
        EXPECT_EQ(krnFileRead(handle, &next, 1), 1);
        EXPECT_EQ(next, content[1 + static_cast<size_t>(c.expected)]);
        krnFileClose(handle);
        std::vector<KrnCall> calls = logEntries();
        // Open, three reads, a seek and a close. Index 2 is the faulty read, logged with the full
        // count asked and the shortened result.
        ASSERT_EQ(calls.size(), 6u);
        EXPECT_EQ(calls[2].result, c.expected);
        EXPECT_EQ(calls[2].args[2], c.count);
    }
}

TEST_F(KernelControls, AWriteFaultWritesTheFirstBytesOnly) {
    // Each pair is the number armed and the bytes that reach the file out of 6: half for
    // KCTL_SHORT, and no more than 6 when 9 is armed.
    const std::tuple<int32_t, size_t> cases[] = {{0, 0}, {2, 2}, {KCTL_SHORT, 3}, {9, 6}};
    for (const auto& [delivered, expected] : cases) {
        SCOPED_TRACE("delivered " + std::to_string(delivered));
        kctlReset();
        kctlFailCall(KRN_FILE_WRITE, 1, delivered);
        KrnHandle handle =
            krnFileOpen(path("out.bin").c_str(), KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
        const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(krnFileWrite(handle, bytes, 6), static_cast<int32_t>(expected));
        // The second write is whole and follows directly on the bytes that were taken. With 2
        // delivered the file holds 1, 2, 1.
        EXPECT_EQ(krnFileWrite(handle, bytes, 1), 1);
        krnFileClose(handle);
        std::vector<uint8_t> written(bytes, bytes + expected);
        written.push_back(1);
        EXPECT_EQ(readFile(path("out.bin")), written);
    }
}

// Each fault keeps its own call number, and calls are counted per service: the four reads do not
// bring the second allocation any nearer.
TEST_F(KernelControls, SeveralFaultsCanBeArmedAtOnce) {
    writeFile(path("a.cut"), {1, 2, 3, 4});
    kctlFailCall(KRN_FILE_READ, 1, 0);
    kctlFailCall(KRN_FILE_READ, 3, 0);
    kctlFailCall(KRN_MEM_ALLOC, 2, 0);
    KrnHandle handle = openForReading("a.cut");
    uint8_t byte = 0;
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 0);
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 1);
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 0);
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 1);
    // The two failed reads used up nothing of the file, so the two good ones gave bytes 1 and 2.
    EXPECT_EQ(byte, 2);
    // Seeks ignore faults.
    kctlFailCall(KRN_FILE_SEEK, 1, 0);
    EXPECT_EQ(krnFileSeek(handle, 0, KRN_SEEK_START), 0);
    krnFileClose(handle);
    void* first = krnMemAlloc(8);
    void* second = krnMemAlloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    krnMemFree(first);
}

TEST_F(KernelControls, AllocationAndPaletteFaultsGiveNull) {
    const int32_t services[] = {KRN_MEM_ALLOC, KRN_DEFAULT_PALETTE, SYS_CREATE_PALETTE,
                                SYS_GLOBAL_ALLOC, SYS_GLOBAL_LOCK};
    LogPalette logPalette{};
    logPalette.version = 0x300;
    logPalette.numEntries = 1;
    // Arms one service at a time but calls all five, so a fault that also hit another service
    // would show.
    for (int32_t service : services) {
        SCOPED_TRACE("service " + std::to_string(service));
        kctlReset();
        kctlFailCall(service, 1, 0);
        int32_t blocks = kctlLiveMemBlocks();
        int32_t palettes = kctlLivePalettes();
        int32_t globals = kctlLiveGlobalBlocks();
        void* block = krnMemAlloc(16);
        FltPaletteHandle fallback = krnDefaultPalette(8);
        FltPaletteHandle palette = createPalette(&logPalette);
        GlobalBlock global = globalAlloc(GLOBAL_MOVEABLE, 1032);
        void* locked = globalLock(global);
        EXPECT_EQ(block == nullptr, service == KRN_MEM_ALLOC);
        EXPECT_EQ(fallback == nullptr, service == KRN_DEFAULT_PALETTE);
        EXPECT_EQ(palette == nullptr, service == SYS_CREATE_PALETTE);
        EXPECT_EQ(global == nullptr, service == SYS_GLOBAL_ALLOC);
        // The lock also fails when the allocation did, since it is then given a null block. When
        // only the lock fails, the block exists and still counts until it is freed.
        EXPECT_EQ(locked == nullptr, service == SYS_GLOBAL_LOCK || service == SYS_GLOBAL_ALLOC);
        EXPECT_EQ(kctlLiveMemBlocks(), blocks + (block != nullptr ? 1 : 0));
        // The default palette is the kernel's stock object, outside the count.
        EXPECT_EQ(kctlLivePalettes(), palettes + (palette != nullptr ? 1 : 0));
        EXPECT_EQ(kctlLiveGlobalBlocks(), globals + (global != nullptr ? 1 : 0));
        krnMemFree(block);
        deletePalette(fallback);
        deletePalette(palette);
        globalUnlock(global);
        globalFree(global);
        EXPECT_EQ(kctlLiveMemBlocks(), blocks);
        EXPECT_EQ(kctlLivePalettes(), palettes);
        EXPECT_EQ(kctlLiveGlobalBlocks(), globals);
    }
}

TEST_F(KernelControls, MemoryBlocksAreCountedAndFreedOnce) {
    int32_t blocks = kctlLiveMemBlocks();
    // Blocks of zero bytes are real blocks: not null, distinct from each other, counted, and to be
    // freed.
    void* empty = krnMemAlloc(0);
    void* otherEmpty = krnMemAlloc(0);
    void* largest = krnMemAlloc(KRN_MAX_COUNT);
    EXPECT_NE(empty, nullptr);
    EXPECT_NE(otherEmpty, nullptr);
    EXPECT_NE(empty, otherEmpty);
    ASSERT_NE(largest, nullptr);
    // Touches the last byte, so that a block shorter than the size asked for can be caught by a
    // memory checker.
    static_cast<uint8_t*>(largest)[KRN_MAX_COUNT - 1] = 1;
    EXPECT_EQ(krnMemAlloc(KRN_MAX_COUNT + 1), nullptr) << "beyond what the kernel allocates";
    // Three and not four, because the refused request is not counted.
    EXPECT_EQ(kctlLiveMemBlocks(), blocks + 3);
    EXPECT_EQ(krnMemFree(empty), 0);
    EXPECT_EQ(krnMemFree(empty), -1) << "a block freed twice is refused";
    uint8_t local = 0;
    // Only the start of a live block can be freed. The address of a local and null both give -1
    // and leave the count alone.
    EXPECT_EQ(krnMemFree(&local), -1);
    EXPECT_EQ(krnMemFree(nullptr), -1);
    krnMemFree(otherEmpty);
    krnMemFree(largest);
    EXPECT_EQ(kctlLiveMemBlocks(), blocks);
}

// Under the controls a new block holds no zeros by chance, so a test sees a
// caller that reads what it never wrote.
TEST_F(KernelControls, ANewBlockIsNotZeroed) {
    auto* block = static_cast<uint8_t*>(krnMemAlloc(4096));
    ASSERT_NE(block, nullptr);
    size_t zeros = 0;
    for (size_t i = 0; i < 4096; ++i) {
        // Counts zeros instead of comparing with a fill value, so the test does not depend on
        // which value the kernel uses.
        zeros += block[i] == 0 ? 1 : 0;
    }
    EXPECT_EQ(zeros, 0u);
    krnMemFree(block);
}

TEST_F(KernelControls, TheDefaultPaletteHas256DistinctFixedColours) {
    FltPaletteHandle palette = krnDefaultPalette(8);
    ASSERT_NE(palette, nullptr);
    PaletteEntry entries[256];
    ASSERT_EQ(getPaletteEntries(palette, 0, 256, entries), 256u);
    std::set<std::tuple<int, int, int>> colours;
    for (const PaletteEntry& entry : entries) {
        // A set drops duplicates, so a size of 256 proves that no two entries share a colour.
        colours.insert({entry.red, entry.green, entry.blue});
        EXPECT_EQ(entry.flags, 0);
    }
    EXPECT_EQ(colours.size(), 256u);
    auto colour = [&](int index) {
        return std::tuple<int, int, int>{entries[index].red, entries[index].green,
                                         entries[index].blue};
    };
    EXPECT_EQ(colour(0), std::make_tuple(0, 0, 0));
    // The index is (red * 7 + green) * 6 + blue, with 6 levels of red, 7 of green and 6 of blue,
    // 252 colours in all. Here it is 57: red 1 * 255 / 5 = 51, green 2 * 255 / 6 = 85, blue 3 *
    // 255 / 5 = 153.
    EXPECT_EQ(colour((1 * 7 + 2) * 6 + 3), std::make_tuple(51, 85, 153));
    EXPECT_EQ(colour(251), std::make_tuple(255, 255, 255));
    // The colour cube ends at 251 with white, and the last four entries, 252 to 255, run from a
    // dark grey to a light one.
    EXPECT_EQ(colour(252), std::make_tuple(0x20, 0x20, 0x20));
    EXPECT_EQ(colour(255), std::make_tuple(0xE0, 0xE0, 0xE0));
    EXPECT_EQ(krnDefaultPalette(4), nullptr);
}

// One object for the process, as a stock object: every call gives it, a
// delete leaves it as it is, and however many callers drop it nothing is
// left behind.
TEST_F(KernelControls, TheDefaultPaletteIsOneStockObject) {
    const int32_t palettes = kctlLivePalettes();
    FltPaletteHandle palette = krnDefaultPalette(8);
    ASSERT_NE(palette, nullptr);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(krnDefaultPalette(8), palette);
    }
    EXPECT_EQ(kctlLivePalettes(), palettes);
    // The delete reports success, as for an ordinary palette, though the object stays usable.
    EXPECT_EQ(deletePalette(palette), 1);
    PaletteEntry entry{};
    // Entry 251 is white, so its red of 255 cannot be mistaken for the zero that entry starts
    // with.
    EXPECT_EQ(getPaletteEntries(palette, 251, 1, &entry), 1u) << "alive after a delete";
    EXPECT_EQ(entry.red, 255);
    EXPECT_EQ(krnDefaultPalette(8), palette);
    EXPECT_EQ(kctlLivePalettes(), palettes);
}

} // namespace

// A fault armed on the bitmap call fires: on Linux the process ends.
TEST(KernelControlsDeathTest, AFaultArmedOnPrepareBitmapFires) {
    // In this style the death test runs in a freshly started process instead of a plain fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BitmapDescriptor bitmap{};
    // The block runs in the child process, so the armed fault does not reach later tests. It
    // resets for itself because this test has no fixture. The text expected on stderr shows that
    // the first call returned. Had the second returned too, the block would have run to its end
    // and the check would fail.
    EXPECT_DEATH(
        {
            kctlReset();
            kctlFailCall(KRN_PREPARE_BITMAP, 2, KCTL_FAULT);
            krnPrepareBitmap(nullptr, &bitmap, 0);
            fprintf(stderr, "first call made\n");
            krnPrepareBitmap(nullptr, &bitmap, 0);
            fprintf(stderr, "second call made\n");
        },
        "first call made");
}
