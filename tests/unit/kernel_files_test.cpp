// SPDX-License-Identifier: MIT
// The stand-in kernel's files: open flags, handles, reads, writes and seeks
// through the read buffer, and the letter-case fallback of opens for reading.
#include "kernel_control.h"
#include "qzcore.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> patternBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    }
    return bytes;
}

class KernelFiles : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        kctlReset();
        filesAtStart_ = kctlOpenFiles();
    }
    void TearDown() override {
        EXPECT_EQ(kctlOpenFiles(), filesAtStart_) << "a test left a file open";
        TempDirTest::TearDown();
    }

    KrnHandle openForReading(const std::string& name) {
        return krnFileOpen(path(name).c_str(), KRN_OPEN_READ, KRN_PERMISSION_READ);
    }
    KrnHandle create(const std::string& name) {
        return krnFileOpen(path(name).c_str(), KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
    }
    static int32_t position(KrnHandle handle) { return krnFileSeek(handle, 0, KRN_SEEK_CURRENT); }

    // Reads count bytes, expecting `expected` to come.
    static void expectRead(KrnHandle handle, uint32_t count, const std::vector<uint8_t>& expected) {
        std::vector<uint8_t> buffer(count + 1, 0xEE);
        ASSERT_EQ(krnFileRead(handle, buffer.data(), count), static_cast<int32_t>(expected.size()));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        EXPECT_EQ(buffer[expected.size()], 0xEE) << "a byte beyond those delivered was written";
    }

    int32_t filesAtStart_ = 0;
};

TEST_F(KernelFiles, OpenForReadingNeedsAnExistingFileAndCannotWrite) {
    EXPECT_EQ(openForReading("missing.cut"), 0u);
    writeFile(path("a.cut"), {1, 2, 3});
    KrnHandle handle = openForReading("a.cut");
    ASSERT_NE(handle, 0u);
    uint8_t byte = 9;
    EXPECT_EQ(krnFileWrite(handle, &byte, 1), 0);
    expectRead(handle, 8, {1, 2, 3});
    krnFileClose(handle);
    EXPECT_EQ(readFile(path("a.cut")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(KernelFiles, OpenForCreatingEmptiesAnExistingFileAndReadsBack) {
    writeFile(path("a.cut"), patternBytes(5000));
    KrnHandle handle = create("a.cut");
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(readFile(path("a.cut")).size(), 0u);
    uint8_t bytes[] = {4, 5, 6, 7};
    EXPECT_EQ(krnFileWrite(handle, bytes, 4), 4);
    EXPECT_EQ(krnFileSeek(handle, 1, KRN_SEEK_START), 1);
    expectRead(handle, 10, {5, 6, 7});
    krnFileClose(handle);
    EXPECT_EQ(readFile(path("a.cut")), (std::vector<uint8_t>{4, 5, 6, 7}));

    KrnHandle fresh = create("new.cut");
    ASSERT_NE(fresh, 0u);
    krnFileClose(fresh);
    EXPECT_TRUE(std::filesystem::exists(path("new.cut")));
}

// Other flag combinations keep the meanings of the C runtime's _open.
TEST_F(KernelFiles, OtherFlagsMapAsTheRuntimesOpenDoes) {
    writeFile(path("old.bin"), {1, 2});
    struct Case {
        const char* name;
        int32_t flags;
        bool opens;
        bool reads;
        bool writes;
    };
    const Case cases[] = {
        {"old.bin", 0x0001, true, false, true},         // write only, existing
        {"old.bin", 0x0002, true, true, true},          // read and write, existing
        {"none.bin", 0x0002, false, false, false},      // no create: must exist
        {"none.bin", 0x0001, false, false, false},      // write only, no create: must exist
        {"made.bin", 0x0101, true, false, true},        // create, write only
        {"old.bin", 0x0502, false, false, false},       // exclusive create of an existing file
        {"excl.bin", 0x0502, true, true, true},         // exclusive create of a new one
        {"old.bin", 0x0003, false, false, false},       // no such access mode
        {"old.bin", 0x8000 | 0x0002, true, true, true}, // binary, always so anyway
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        KrnHandle handle = krnFileOpen(path(c.name).c_str(), c.flags, KRN_PERMISSION_WRITE);
        ASSERT_EQ(handle != 0, c.opens);
        if (handle == 0) {
            continue;
        }
        uint8_t byte = 0;
        EXPECT_EQ(krnFileRead(handle, &byte, 1) == 1, c.reads && std::string(c.name) == "old.bin");
        krnFileSeek(handle, 0, KRN_SEEK_START);
        uint8_t data = 0x55;
        EXPECT_EQ(krnFileWrite(handle, &data, 1) == 1, c.writes);
        krnFileClose(handle);
    }
}

TEST_F(KernelFiles, PermissionDecidesWhetherACreatedFileIsWritable) {
    KrnHandle writable = krnFileOpen(path("w.bin").c_str(), KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
    KrnHandle readOnly = krnFileOpen(path("r.bin").c_str(), KRN_OPEN_CREATE, KRN_PERMISSION_READ);
    ASSERT_NE(writable, 0u);
    ASSERT_NE(readOnly, 0u);
    krnFileClose(writable);
    krnFileClose(readOnly);
    struct stat status {};
    ASSERT_EQ(stat(path("w.bin").c_str(), &status), 0);
    EXPECT_NE(status.st_mode & S_IWUSR, 0u);
    ASSERT_EQ(stat(path("r.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
    EXPECT_NE(status.st_mode & S_IRUSR, 0u);
}

// Only a regular file opens, for reading or creating; a FIFO or a device is
// refused at once rather than waited on. The test holds the FIFO open itself,
// so that an open that does not refuse it returns instead of blocking.
TEST_F(KernelFiles, OnlyARegularFileOpens) {
    std::filesystem::create_directory(path("sub"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int fifoEnds = open(path("fifo").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifoEnds, 0);
    writeFile(path("a.cut"), {1});
    std::filesystem::create_symlink(path("a.cut"), path("link.cut"));
    const struct {
        std::string path;
        bool opens;
    } cases[] = {
        {path("sub"), false},
        {path("fifo"), false},
        {"/dev/null", false},
        {path("link.cut"), true},
    };
    for (const auto& c : cases) {
        for (const int32_t flags : {KRN_OPEN_READ, KRN_OPEN_CREATE}) {
            if (c.path == "/dev/null" && flags == KRN_OPEN_CREATE) {
                continue; // not a device to truncate
            }
            const KrnHandle handle = krnFileOpen(c.path.c_str(), flags, KRN_PERMISSION_READ);
            EXPECT_EQ(handle != 0, c.opens) << c.path << " flags " << flags;
            krnFileClose(handle);
        }
    }
    close(fifoEnds);
    EXPECT_EQ(kctlOpenFiles(), filesAtStart_);
}

// What the stand-in tells its own hosts: why the latest file service failed
// on this thread (once), and how long a live block is.
TEST_F(KernelFiles, HostsLearnWhyAServiceFailedAndHowLongABlockIs) {
    kernelTakeFileError();
    EXPECT_EQ(openForReading("missing.cut"), 0u);
    EXPECT_EQ(kernelTakeFileError(), ENOENT);
    EXPECT_EQ(kernelTakeFileError(), 0);
    writeFile(path("a.cut"), {1, 2});
    KrnHandle handle = openForReading("a.cut");
    uint8_t byte = 0;
    EXPECT_EQ(krnFileWrite(handle, &byte, 1), 0);
    EXPECT_EQ(kernelTakeFileError(), EBADF);
    krnFileClose(handle);

    // A read at the end of the file is no failure: no reason is left for
    // the next question, whatever errno held before.
    handle = openForReading("a.cut");
    uint8_t two[2];
    EXPECT_EQ(krnFileRead(handle, two, 2), 2);
    errno = EIO;
    EXPECT_EQ(krnFileRead(handle, two, 2), 0);
    EXPECT_EQ(kernelTakeFileError(), 0);
    krnFileClose(handle);

    void* block = krnMemAlloc(5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kernelBlockSize(block), 5u);
    EXPECT_EQ(kernelBlockSize(static_cast<uint8_t*>(block) + 1), 0u);
    krnMemFree(block);
    EXPECT_EQ(kernelBlockSize(&byte), 0u);
}

// While one lives, no file may grow past limit bytes: a write beyond fails
// with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lowered = {limit, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_ {};
    void (*previous_)(int) = SIG_DFL;
};

// Small writes are gathered and reach the file later, at a later call or at
// the close. Bytes that then cannot be written are not lost silently: the
// call that finds out fails, as does every later write and the close, and
// the host learns why (once) from kernelTakeLostWrite.
TEST_F(KernelFiles, GatheredWritesThatFailLaterFailTheFileAndTellTheHost) {
    enum Then { CLOSE, SEEK, READ };
    struct Case {
        const char* what;
        rlim_t limit;         // how far the file may grow
        int writes;           // writes of 100 bytes
        bool refusedOnTheWay; // some write fails, and every one after it
        Then then;            // what follows the writes
        bool lost;            // whether the file ends short
    };
    const Case cases[] = {
        {"all written", RLIM_INFINITY, 10000, false, CLOSE, false},
        {"lost at the close", 1000, 30, false, CLOSE, true},
        {"lost at a seek", 1000, 30, false, SEEK, true},
        {"lost at a read", 1000, 30, false, READ, true},
        {"lost as more is gathered", 1000, 10000, true, CLOSE, true},
    };
    const std::vector<uint8_t> record = patternBytes(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernelTakeLostWrite();
        {
            FileSizeLimit limit(c.limit);
            const KrnHandle handle = create("out.bin");
            ASSERT_NE(handle, 0u);
            int taken = 0;
            while (taken < c.writes && krnFileWrite(handle, record.data(), 100) == 100) {
                ++taken;
            }
            EXPECT_EQ(taken < c.writes, c.refusedOnTheWay);
            for (int i = taken + 1; i < c.writes; ++i) {
                ASSERT_EQ(krnFileWrite(handle, record.data(), 100), 0) << i;
            }
            uint8_t byte = 0;
            if (c.then == SEEK) {
                EXPECT_EQ(krnFileSeek(handle, 0, KRN_SEEK_START), c.lost ? -1 : 0);
            } else if (c.then == READ) {
                EXPECT_EQ(krnFileRead(handle, &byte, 1), 0);
            }
            // Once the loss is found, no later write is taken.
            const bool found = c.lost && (c.then != CLOSE || c.refusedOnTheWay);
            EXPECT_EQ(krnFileWrite(handle, record.data(), 100), found ? 0 : 100);
            EXPECT_EQ(krnFileClose(handle), c.lost ? -1 : 0);
        }
        EXPECT_EQ(kernelTakeLostWrite(), c.lost ? EFBIG : 0);
        EXPECT_EQ(kernelTakeLostWrite(), 0);
        const std::vector<uint8_t> written = readFile(path("out.bin"));
        EXPECT_EQ(written.size(), c.lost ? 1000u : static_cast<size_t>(c.writes + 1) * 100);
        for (size_t at = 0; at < written.size(); at += 100) {
            ASSERT_TRUE(std::equal(record.begin(), record.end(),
                                   written.begin() + static_cast<ptrdiff_t>(at)))
                << "at " << at;
        }
    }
}

// POSIX descriptor 0 may be free and handed out by open(); a handle never is 0.
TEST_F(KernelFiles, HandlesAreNeverZeroNorReused) {
    writeFile(path("a.cut"), {1});
    int savedStdin = dup(0);
    close(0);
    KrnHandle first = openForReading("a.cut");
    KrnHandle second = openForReading("a.cut");
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(kctlOpenFiles(), filesAtStart_ + 2);
    krnFileClose(first);
    KrnHandle third = openForReading("a.cut");
    EXPECT_NE(third, first) << "a closed handle must stay stale";
    krnFileClose(second);
    krnFileClose(third);
    dup2(savedStdin, 0);
    close(savedStdin);
}

TEST_F(KernelFiles, AClosedOrUnknownHandleFailsEveryCall) {
    writeFile(path("a.cut"), {1, 2, 3});
    KrnHandle handle = openForReading("a.cut");
    ASSERT_NE(handle, 0u);
    uint8_t byte = 0;
    // A handle just read from is closed like any other.
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 1);
    EXPECT_EQ(krnFileClose(handle), 0);
    for (KrnHandle bad : {handle, KrnHandle{0}, KrnHandle{987654}}) {
        EXPECT_EQ(krnFileRead(bad, &byte, 1), 0);
        EXPECT_EQ(krnFileWrite(bad, &byte, 1), 0);
        EXPECT_EQ(krnFileSeek(bad, 0, KRN_SEEK_START), -1);
        EXPECT_EQ(krnFileClose(bad), -1);
    }
    EXPECT_EQ(kctlOpenFiles(), filesAtStart_);
}

TEST_F(KernelFiles, AHandleClosedOnAnotherThreadFailsHere) {
    writeFile(path("a.cut"), {1, 2, 3});
    KrnHandle handle = openForReading("a.cut");
    ASSERT_NE(handle, 0u);
    uint8_t byte = 0;
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 1);
    int32_t closed = -1;
    std::thread([&] { closed = krnFileClose(handle); }).join();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(krnFileRead(handle, &byte, 1), 0);
    EXPECT_EQ(krnFileSeek(handle, 0, KRN_SEEK_START), -1);
}

// A block freed is no block, however soon another is allocated: its size is
// 0, a second free is refused, and two live blocks never share bytes nor
// have fewer than asked. Each case on a thread of its own, which has freed
// nothing before.
TEST_F(KernelFiles, FreedBlocksAreGoneAndLiveOnesApart) {
    const struct {
        uint32_t freed;
        uint32_t next;
    } cases[] = {{0, 0},       {0, 1},    {40, 40},   {100, 5000},   {3000, 2999},
                 {3000, 3001}, {5000, 0}, {1, 65535}, {65535, 65535}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE(testing::Message() << sizes.freed << " freed, then " << sizes.next);
        std::thread([&] {
            void* freed = krnMemAlloc(sizes.freed);
            ASSERT_NE(freed, nullptr);
            EXPECT_EQ(krnMemFree(freed), 0);
            EXPECT_EQ(kernelBlockSize(freed), 0u);
            EXPECT_EQ(krnMemFree(freed), -1);
            auto* a = static_cast<uint8_t*>(krnMemAlloc(sizes.next));
            auto* b = static_cast<uint8_t*>(krnMemAlloc(sizes.next));
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(kernelBlockSize(a), sizes.next);
            EXPECT_EQ(kernelBlockSize(b), sizes.next);
            EXPECT_GE(malloc_usable_size(a), sizes.next) << "a block has fewer bytes than asked";
            EXPECT_GE(malloc_usable_size(b), sizes.next) << "a block has fewer bytes than asked";
            const uint32_t span = sizes.next != 0 ? sizes.next : 1;
            EXPECT_TRUE(a + span <= b || b + span <= a) << "two live blocks overlap";
            EXPECT_EQ(krnMemFree(a), 0);
            EXPECT_EQ(krnMemFree(b), 0);
            EXPECT_EQ(krnMemFree(a), -1);
        }).join();
    }
}

TEST_F(KernelFiles, ReadsDeliverInOrderAndShortenOnlyAtTheEnd) {
    const std::vector<uint8_t> content = patternBytes(250000);
    writeFile(path("big.cut"), content);
    KrnHandle handle = openForReading("big.cut");
    ASSERT_NE(handle, 0u);
    // Small reads across the buffer's edges, and reads larger than the buffer.
    const uint32_t counts[] = {2, 4096, 1, 65535, 65535, 3, 30000, 40000};
    size_t offset = 0;
    for (uint32_t count : counts) {
        size_t take = std::min<size_t>(count, content.size() - offset);
        expectRead(handle, count,
                   std::vector<uint8_t>(content.begin() + static_cast<ptrdiff_t>(offset),
                                        content.begin() + static_cast<ptrdiff_t>(offset + take)));
        offset += take;
        ASSERT_EQ(position(handle), static_cast<int32_t>(offset));
    }
    ASSERT_LT(offset, content.size());
    expectRead(
        handle, 65535,
        std::vector<uint8_t>(content.begin() + static_cast<ptrdiff_t>(offset), content.end()));
    expectRead(handle, 10, {});
    EXPECT_EQ(position(handle), static_cast<int32_t>(content.size()));
    uint8_t byte = 0;
    EXPECT_EQ(krnFileRead(handle, &byte, 0), 0);
    EXPECT_EQ(krnFileRead(handle, nullptr, 5), 0);
    krnFileClose(handle);

    writeFile(path("empty.cut"), {});
    KrnHandle empty = openForReading("empty.cut");
    expectRead(empty, 6, {});
    krnFileClose(empty);
}

TEST_F(KernelFiles, SeekReturnsTheNewPositionOrFails) {
    const std::vector<uint8_t> content = patternBytes(100000);
    writeFile(path("a.cut"), content);
    KrnHandle handle = openForReading("a.cut");
    ASSERT_NE(handle, 0u);
    uint8_t byte = 0;
    ASSERT_EQ(krnFileRead(handle, &byte, 1), 1); // fills the read buffer
    struct Step {
        int32_t offset;
        int32_t origin;
        int32_t result; // -1: fails and the position stays
    };
    // Each step is followed by a read of one byte.
    const Step steps[] = {
        {10, KRN_SEEK_START, 10},         // within the buffer of [0, 65536)
        {65537, KRN_SEEK_START, 65537},   // just past its end; refills [65537, 100000)
        {100, KRN_SEEK_CURRENT, 65638},   // forward, within
        {-50, KRN_SEEK_CURRENT, 65589},   // back, within
        {-65000, KRN_SEEK_CURRENT, 590},  // back before the buffer
        {69409, KRN_SEEK_CURRENT, 70000}, // forward beyond it
        {-70002, KRN_SEEK_CURRENT, -1},   // before the start
        {-1, KRN_SEEK_START, -1},         //
        {5, 7, -1},                       // no such origin
        {0, KRN_SEEK_START, 0},           //
        {200000, KRN_SEEK_START, 200000}, // past the end: allowed, reads deliver nothing
        {-10, 2, 99990},                  // from the end (origin 2)
        {0, 2, 100000},                   // the end itself
        {-100001, 2, -1},                 // before the start, from the end
        {-100000, 2, 0},                  // the start, from the end
    };
    int32_t expected = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.offset) + " from " + std::to_string(step.origin));
        ASSERT_EQ(krnFileSeek(handle, step.offset, step.origin), step.result);
        if (step.result >= 0) {
            expected = step.result;
        }
        ASSERT_EQ(position(handle), expected);
        if (static_cast<size_t>(expected) < content.size()) {
            ASSERT_EQ(krnFileRead(handle, &byte, 1), 1);
            EXPECT_EQ(byte, content[static_cast<size_t>(expected)]);
            ++expected;
        } else {
            EXPECT_EQ(krnFileRead(handle, &byte, 1), 0);
        }
    }
    krnFileClose(handle);
}

// Reads, writes and seeks in any mix keep to one position, as if nothing were
// buffered or gathered: checked against a plain byte vector.
TEST_F(KernelFiles, MixedReadsWritesAndSeeksMatchAPlainFile) {
    std::vector<uint8_t> model = patternBytes(150000);
    writeFile(path("mix.bin"), model);
    KrnHandle handle = krnFileOpen(path("mix.bin").c_str(), 0x0002, KRN_PERMISSION_WRITE);
    ASSERT_NE(handle, 0u);
    std::mt19937 engine(12345);
    auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    size_t at = 0;
    std::vector<uint8_t> buffer(300000);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        uint32_t kind = random() % 10;
        if (kind < 5) {
            uint32_t count = (random() % 4 == 0) ? random() % 80000 : random() % 300;
            size_t take = at < model.size() ? std::min<size_t>(count, model.size() - at) : 0;
            ASSERT_EQ(krnFileRead(handle, buffer.data(), count), static_cast<int32_t>(take));
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(take),
                                   model.begin() + static_cast<ptrdiff_t>(at)));
            at += take;
        } else if (kind < 7) {
            // Mostly small writes, gathered; now and then one past what is
            // gathered.
            uint32_t count = (random() % 8 == 0) ? random() % 300000 : random() % 200;
            for (uint32_t i = 0; i < count; ++i) {
                buffer[i] = static_cast<uint8_t>(random());
            }
            ASSERT_EQ(krnFileWrite(handle, buffer.data(), count), static_cast<int32_t>(count));
            if (model.size() < at + count) {
                model.resize(at + count, 0);
            }
            std::copy(buffer.begin(), buffer.begin() + count,
                      model.begin() + static_cast<ptrdiff_t>(at));
            at += count;
        } else if (kind < 9) {
            int32_t offset = static_cast<int32_t>(random() % 3000) - 1500;
            int64_t target = static_cast<int64_t>(at) + offset;
            ASSERT_EQ(krnFileSeek(handle, offset, KRN_SEEK_CURRENT), target < 0 ? -1 : target);
            if (target >= 0) {
                at = static_cast<size_t>(target);
            }
        } else {
            int32_t target = static_cast<int32_t>(random() % (model.size() + 100));
            ASSERT_EQ(krnFileSeek(handle, target, KRN_SEEK_START), target);
            at = static_cast<size_t>(target);
        }
    }
    krnFileClose(handle);
    EXPECT_EQ(readFile(path("mix.bin")), model);
}

TEST_F(KernelFiles, AReadFindsANameThatDiffersInLetterCaseOnly) {
    writeFile(path("logo.pal"), {7, 7});
    for (const char* asked : {"logo.PAL", "LOGO.PAL", "Logo.Pal"}) {
        SCOPED_TRACE(asked);
        KrnHandle handle = openForReading(asked);
        ASSERT_NE(handle, 0u);
        expectRead(handle, 4, {7, 7});
        krnFileClose(handle);
    }
    EXPECT_EQ(openForReading("logo.pa"), 0u);
    // The letters at both ends of the alphabet fold; the bytes just past
    // them ('[' and '{', '@' and '`') do not.
    writeFile(path("az.p"), {3});
    for (const char* asked : {"AZ.P", "aZ.p", "Az.P"}) {
        SCOPED_TRACE(asked);
        KrnHandle handle = openForReading(asked);
        ASSERT_NE(handle, 0u);
        expectRead(handle, 4, {3});
        krnFileClose(handle);
    }
    writeFile(path("[@.p"), {4});
    EXPECT_EQ(openForReading("{`.p"), 0u);
    // Only the last component: directories keep their case.
    std::filesystem::create_directory(path("images"));
    writeFile(path("images/x.pal"), {1});
    EXPECT_EQ(openForReading("IMAGES/x.pal"), 0u);
    KrnHandle inside = openForReading("images/X.PAL");
    EXPECT_NE(inside, 0u);
    krnFileClose(inside);
}

TEST_F(KernelFiles, TheExactNameWinsThenTheLowestVariant) {
    // Every case variant of "ab.p" but the asked one; content = its index.
    // The lowest in byte order, "AB.P", is written in the middle, so that no
    // directory order puts it first by chance of writing.
    const char* variants[] = {"ab.p", "aB.p", "Ab.P", "AB.P", "AB.p", "aB.P", "Ab.p"};
    for (uint8_t i = 0; i < 7; ++i) {
        writeFile(path(variants[i]), {i});
    }
    const std::pair<const char*, uint8_t> cases[] = {
        {"ab.p", 0}, {"Ab.P", 2}, {"AB.p", 4}, {"ab.P", 3}, {"AB.P", 3}};
    for (const auto& [asked, content] : cases) {
        SCOPED_TRACE(asked);
        KrnHandle handle = openForReading(asked);
        ASSERT_NE(handle, 0u);
        expectRead(handle, 4, {content});
        krnFileClose(handle);
    }
}

TEST_F(KernelFiles, CreatingMakesTheExactNameBesideAVariant) {
    writeFile(path("logo.pal"), {7, 7});
    KrnHandle handle = create("logo.PAL");
    ASSERT_NE(handle, 0u);
    uint8_t byte = 1;
    krnFileWrite(handle, &byte, 1);
    krnFileClose(handle);
    EXPECT_EQ(readFile(path("logo.pal")), (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(readFile(path("logo.PAL")), (std::vector<uint8_t>{1}));
}

// A converter works on several files at once: each thread opens, writes,
// reads back and closes its own files while the others do the same.
TEST_F(KernelFiles, ThreadsWorkOnTheirOwnFilesAtOnce) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t, &failures] {
            std::string name = path(std::string(1, 't').append(std::to_string(t)).append(".bin"));
            for (int round = 0; round < ROUNDS; ++round) {
                KrnHandle handle = krnFileOpen(name.c_str(), KRN_OPEN_CREATE, KRN_PERMISSION_WRITE);
                auto* block = static_cast<uint8_t*>(krnMemAlloc(300));
                if (handle == 0 || block == nullptr) {
                    ++failures[t];
                    continue;
                }
                for (int i = 0; i < 300; ++i) {
                    block[i] = static_cast<uint8_t>(t * 31 + round + i);
                }
                krnFileWrite(handle, block, 300);
                krnFileSeek(handle, 0, KRN_SEEK_START);
                uint8_t byte = 0;
                for (int i = 0; i < 300; ++i) {
                    if (krnFileRead(handle, &byte, 1) != 1 || byte != block[i]) {
                        ++failures[t];
                        break;
                    }
                }
                krnMemFree(block);
                krnFileClose(handle);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
}

} // namespace
