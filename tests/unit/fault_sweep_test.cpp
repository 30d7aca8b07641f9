// SPDX-License-Identifier: MIT
// Every kernel and system call of a load and of a save failed in turn: the
// documented status, and everything acquired released in the documented
// order.
#include "filter/palette_file.h"
#include "format/palette_format.h"
#include "test_files.h"
#include "test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using testhost::Bytes;
using testhost::callLog;

struct Fault {
    int32_t service;
    int32_t nth;       // 1 for the first call of the service
    int32_t delivered; // for reads and writes
    KrnCall call;      // the call as the clean run made it
};

std::string describe(const Fault& fault) {
    return testing::PrintToString(fault.service) + " #" + std::to_string(fault.nth) +
           " delivering " + std::to_string(fault.delivered) + " of " +
           std::to_string(fault.call.args[2]);
}

// The faults to try for the calls of a clean run: each open, allocation,
// palette call fails; each read and write delivers nothing, then half.
std::vector<Fault> faultsOf(const std::vector<KrnCall>& log) {
    std::map<int32_t, int32_t> seen;
    std::vector<Fault> faults;
    for (const KrnCall& call : log) {
        const int32_t nth = ++seen[call.service];
        switch (call.service) {
        case KRN_FILE_READ:
        case KRN_FILE_WRITE:
            faults.push_back({call.service, nth, 0, call});
            if (call.args[2] > 1) {
                faults.push_back({call.service, nth, KCTL_SHORT, call});
            }
            break;
        case KRN_FILE_OPEN:
        case KRN_MEM_ALLOC:
        case SYS_GLOBAL_ALLOC:
        case SYS_GLOBAL_LOCK:
        case SYS_CREATE_PALETTE:
            faults.push_back({call.service, nth, 0, call});
            break;
        default:
            break;
        }
    }
    return faults;
}

class FaultSweep : public testhost::HostTest {
  protected:
    void expectNothingHeld(const std::vector<KrnCall>& log) {
        HostTest::expectNothingHeld();
        // Every handle opened is closed once, every block freed once.
        std::map<uintptr_t, int> files, blocks;
        for (const KrnCall& call : log) {
            if (call.service == KRN_FILE_OPEN && call.result != 0) {
                ++files[static_cast<uintptr_t>(call.result)];
            } else if (call.service == KRN_FILE_CLOSE) {
                --files[call.args[0]];
            } else if (call.service == KRN_MEM_ALLOC && call.result != 0) {
                ++blocks[static_cast<uintptr_t>(call.result)];
            } else if (call.service == KRN_MEM_FREE) {
                --blocks[call.args[0]];
            }
        }
        for (const auto& [handle, balance] : files) {
            EXPECT_EQ(balance, 0) << "file handle " << handle;
        }
        for (const auto& [block, balance] : blocks) {
            EXPECT_EQ(balance, 0) << "block " << block;
        }
    }
};

// The releases at the end of a load: the line buffer, then the record buffer
// when one is held, then the image file, and nothing after them.
void expectLoadReleaseOrder(const std::vector<KrnCall>& log, uintptr_t imageHandle,
                            uintptr_t lineBuffer, bool recordHeld) {
    std::vector<KrnCall> tail(log.end() - (recordHeld ? 3 : 2), log.end());
    EXPECT_EQ(tail.front().service, KRN_MEM_FREE);
    EXPECT_EQ(tail.front().args[0], lineBuffer);
    if (recordHeld) {
        EXPECT_EQ(tail[1].service, KRN_MEM_FREE);
        EXPECT_NE(tail[1].args[0], lineBuffer);
    }
    EXPECT_EQ(tail.back().service, KRN_FILE_CLOSE);
    EXPECT_EQ(tail.back().args[0], imageHandle);
}

TEST_F(FaultSweep, Load) {
    const std::vector<Bytes> rows = {
        {0x84, 0x07, 0x00}, {0x02, 0x01, 0x02, 0x00}, {0x84, 0x09, 0x00}};
    writeFile(image, testhost::cutFile(4, 3, rows));
    {
        BitmapDescriptor bitmap{};
        bitmap.palette = testhost::makePalette({{1, 2, 3, 0}});
        ASSERT_EQ(writePaletteFile(image.c_str(), &bitmap), FLT_OK);
        deletePalette(bitmap.palette);
    }
    kctlReset();
    testhost::LoadHost clean(image);
    ASSERT_EQ(clean.load(4), FLT_OK);
    deletePalette(clean.bitmap.palette);
    const std::vector<KrnCall> cleanLog = callLog();
    const uintptr_t imageHandle = static_cast<uintptr_t>(cleanLog[0].result);

    for (const Fault& fault : faultsOf(cleanLog)) {
        SCOPED_TRACE(describe(fault));
        kctlReset();
        kctlFailCall(fault.service, fault.nth, fault.delivered);
        testhost::LoadHost host(image);
        const int32_t status = host.load(4);
        const std::vector<KrnCall> log = callLog();

        // What the failed call was for decides the outcome.
        const bool onImage =
            fault.service == KRN_FILE_READ ? fault.call.args[0] == imageHandle : true;
        int32_t expected = FLT_OK;
        bool lineHeld = false, recordHeld = false;
        switch (fault.service) {
        case KRN_FILE_OPEN:
            expected = fault.nth == 1 ? FLT_ERR_FILE_OPEN : FLT_OK; // the second is the palette
            break;
        case KRN_MEM_ALLOC:
            expected = FLT_ERR_NO_MEMORY;
            lineHeld = fault.nth > 1;
            break;
        case KRN_FILE_READ:
            if (onImage) {
                const auto count = fault.call.args[2];
                expected = count == 6 && fault.nth == 1 ? FLT_ERR_FORMAT : FLT_ERR_BAD_ROW;
                lineHeld = expected == FLT_ERR_BAD_ROW;
                recordHeld = lineHeld && count != 2;
            }
            break;
        default: // palette reads and the system's palette calls never fail a load
            break;
        }
        EXPECT_EQ(status, expected);
        expectNothingHeld(log);
        if (lineHeld) {
            uintptr_t lineBuffer = 0;
            for (const KrnCall& call : log) {
                if (call.service == KRN_MEM_ALLOC && call.result != 0) {
                    lineBuffer = static_cast<uintptr_t>(call.result);
                    break;
                }
            }
            expectLoadReleaseOrder(log, static_cast<uintptr_t>(log[0].result), lineBuffer,
                                   recordHeld);
        }
        if (expected != FLT_OK) {
            // No row after the failed one was delivered.
            EXPECT_LT(host.rows.size(), rows.size());
        } else {
            EXPECT_EQ(host.rows.size(), rows.size());
        }
        if (host.bitmap.palette != reinterpret_cast<FltPaletteHandle>(uintptr_t{0x5A5A})) {
            deletePalette(host.bitmap.palette);
        }
        EXPECT_EQ(kctlLivePalettes(), 0);
    }
}

TEST_F(FaultSweep, Save) {
    const int width = 5, height = 3;
    auto makeHost = [&] {
        auto host = std::make_unique<testhost::SaveHost>(image, width, height);
        host->image = {{1, 1, 1, 2, 3}, {4, 5, 6, 7, 8}, {9, 9, 9, 9, 9}};
        return host;
    };
    kctlReset();
    ASSERT_EQ(makeHost()->save(), FLT_OK);
    const std::vector<KrnCall> cleanLog = callLog();
    const uintptr_t imageHandle = static_cast<uintptr_t>(cleanLog[0].result);
    const Bytes cleanImage = readFile(image);

    for (const Fault& fault : faultsOf(cleanLog)) {
        SCOPED_TRACE(describe(fault));
        std::filesystem::remove(image);
        std::filesystem::remove(palette);
        kctlReset();
        kctlFailCall(fault.service, fault.nth, fault.delivered);
        auto host = makeHost();
        const int32_t status = host->save();
        const std::vector<KrnCall> log = callLog();

        const bool onImage = fault.service == KRN_FILE_WRITE && fault.call.args[0] == imageHandle;
        int32_t expected = FLT_OK;
        if (fault.service == KRN_FILE_OPEN && fault.nth == 1) {
            expected = FLT_ERR_FILE_OPEN;
        } else if (fault.service == KRN_MEM_ALLOC) {
            expected = FLT_ERR_NO_MEMORY;
        } else if (onImage) {
            expected = FLT_ERR_FILE_OPEN;
        }
        EXPECT_EQ(status, expected);
        expectNothingHeld(log);
        if (expected != FLT_ERR_FILE_OPEN || onImage) {
            EXPECT_EQ(host->count(testhost::ConversionCall::End), 1);
        }
        if (expected == FLT_OK) {
            EXPECT_EQ(readFile(image), cleanImage);
        } else {
            EXPECT_FALSE(std::filesystem::exists(palette));
        }
        if (onImage) {
            // End the conversion, free the buffer, close the file; no palette.
            const std::vector<int32_t> releases = testhost::services(
                std::vector<KrnCall>(log.end() - 2, log.end()), {KRN_MEM_FREE, KRN_FILE_CLOSE});
            EXPECT_EQ(releases, (std::vector<int32_t>{KRN_MEM_FREE, KRN_FILE_CLOSE}));
            EXPECT_EQ(host->calls.back().kind, testhost::ConversionCall::End);
        }
    }
}

} // namespace
