// SPDX-License-Identifier: MIT
// Files a host opens by name on Linux: what an open finds for every kind of
// file a name can reach, and reads through interruptions, short reads and
// files that change size while open.
#include "platform/posix/host_file.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

// The descriptor whose reads come in pieces of at most three bytes, each
// after an interrupted call; -1 for none.
int interruptedFd = -1;
int interruptions = 0;

} // namespace

// Every pread of this program passes through here: the helper's reads of
// interruptedFd are cut up, all others go straight to the system.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
    if (interruptedFd >= 0 && fd == interruptedFd) {
        static bool interrupt = false;
        interrupt = !interrupt;
        if (interrupt) {
            ++interruptions;
            errno = EINTR;
            return -1;
        }
        count = count < 3 ? count : 3;
    }
    return real(fd, buffer, count, offset);
}

namespace {

class HostFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/host_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write("regular", "CUT bytes");
        write("empty", "");
        ASSERT_EQ(mkdir(path("directory").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = path("socket");
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        socketPath.copy(address.sun_path, socketPath.size());
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        for (const char* target : {"regular", "empty", "directory", "fifo", "socket", "missing"}) {
            ASSERT_EQ(symlink(path(target).c_str(), path(std::string("link-") + target).c_str()),
                      0);
        }
        ASSERT_EQ(symlink("/dev/null", path("link-device").c_str()), 0);
    }

    void TearDown() override {
        if (socket_ >= 0) {
            close(socket_);
        }
        interruptedFd = -1;
        std::filesystem::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    void write(const std::string& name, const std::string& text) {
        const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // Opens name, never waiting more than a few seconds: a FIFO that the open
    // waits on is then given a writer, so that the test fails instead of
    // hanging.
    HostFile openWithin(const std::string& name) {
        const std::string opened = name[0] == '/' ? name : path(name);
        auto result =
            std::async(std::launch::async, [opened] { return openHostFile(opened.c_str()); });
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the open of " << name << " waited";
            const int writer = open(opened.c_str(), O_WRONLY | O_NONBLOCK);
            const HostFile file = result.get();
            close(writer);
            if (file.fd >= 0) {
                close(file.fd);
            }
            return HostFile{};
        }
        return result.get();
    }

    std::string dir_;
    int socket_ = -1;
};

// The lowest descriptor free: unchanged by an open that refuses.
int lowestFreeDescriptor() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST_F(HostFileTest, OpensOnlyRegularFilesAndNeverWaits) {
    struct Case {
        const char* name;
        const char* link; // a symbolic link to it, found the same
        HostFileStatus status;
        int errorCode;
        uint64_t size;
        const char* problem; // what a host says after the name, given "cannot open: "
    };
    const Case cases[] = {
        {"regular", "link-regular", HOST_FILE_OPEN, 0, 9, nullptr},
        {"empty", "link-empty", HOST_FILE_OPEN, 0, 0, nullptr},
        {"directory", "link-directory", HOST_FILE_DIRECTORY, 0, 0, "is a directory"},
        {"fifo", "link-fifo", HOST_FILE_NOT_REGULAR, 0, 0, "is not a regular file"},
        {"/dev/null", "link-device", HOST_FILE_NOT_REGULAR, 0, 0, "is not a regular file"},
        // A socket cannot be opened at all; the name still says what it is.
        {"socket", "link-socket", HOST_FILE_NOT_REGULAR, ENXIO, 0, "is not a regular file"},
        {"missing", "link-missing", HOST_FILE_FAILED, ENOENT, 0,
         "cannot open: No such file or directory"},
        {"regular/inside", nullptr, HOST_FILE_FAILED, ENOTDIR, 0, "cannot open: Not a directory"},
    };
    for (const Case& c : cases) {
        for (const char* name : {c.name, c.link}) {
            if (name == nullptr) {
                continue;
            }
            SCOPED_TRACE(name);
            const int lowest = lowestFreeDescriptor();
            const HostFile file = openWithin(name);
            EXPECT_EQ(file.status, c.status);
            EXPECT_EQ(file.errorCode, c.errorCode);
            if (c.status != HOST_FILE_OPEN) {
                EXPECT_EQ(hostFileProblem(file, "cannot open: "), c.problem);
                EXPECT_EQ(file.fd, -1);
                EXPECT_EQ(lowestFreeDescriptor(), lowest)
                    << "a refused open left its descriptor open";
                continue;
            }
            ASSERT_GE(file.fd, 0);
            EXPECT_EQ(file.size, c.size);
            // Read in blocking mode, and not handed to a program the host runs.
            EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            close(file.fd);
        }
    }
}

TEST_F(HostFileTest, ExaminesADescriptorWithoutClosingIt) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const int regular = open(path("regular").c_str(), O_RDONLY);
    const int directory = open(path("directory").c_str(), O_RDONLY);
    const int closed = dup(0);
    close(closed);
    struct Case {
        const char* name;
        int fd;
        HostFileStatus status;
        int errorCode;
    };
    const Case cases[] = {
        {"regular", regular, HOST_FILE_OPEN, 0},
        {"directory", directory, HOST_FILE_DIRECTORY, 0},
        {"pipe", ends[0], HOST_FILE_NOT_REGULAR, 0},
        {"closed", closed, HOST_FILE_FAILED, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostFile file = examineHostFile(c.fd);
        EXPECT_EQ(file.status, c.status);
        EXPECT_EQ(file.errorCode, c.errorCode);
        EXPECT_EQ(file.fd, c.status == HOST_FILE_OPEN ? c.fd : -1);
        if (c.fd != closed) {
            EXPECT_NE(fcntl(c.fd, F_GETFD), -1) << "the caller's descriptor was closed";
        }
    }
    EXPECT_EQ(examineHostFile(regular).size, 9u);
    close(regular);
    close(directory);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(HostFileTest, NamesWhatAFailedOpenReached) {
    struct Case {
        const char* name;
        HostFileStatus status;
    };
    const Case cases[] = {
        {"directory", HOST_FILE_DIRECTORY}, {"link-directory", HOST_FILE_DIRECTORY},
        {"fifo", HOST_FILE_NOT_REGULAR},    {"socket", HOST_FILE_NOT_REGULAR},
        {"regular", HOST_FILE_FAILED},      {"missing", HOST_FILE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostFile file = unopenedHostFile(path(c.name).c_str(), EACCES);
        EXPECT_EQ(file.status, c.status);
        EXPECT_EQ(file.errorCode, EACCES);
        EXPECT_EQ(file.fd, -1);
    }
}

TEST_F(HostFileTest, ReadsARangeUpToTheEndOfTheFile) {
    const int fd = open(path("regular").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        size_t count;
        uint64_t offset;
        const char* bytes;
    };
    const Case cases[] = {
        {"whole", 9, 0, "CUT bytes"},     {"inside", 3, 4, "byt"},
        {"past the end", 20, 4, "bytes"}, {"at the end", 4, 9, ""},
        {"beyond the end", 4, 50, ""},    {"nothing", 0, 0, ""},
    };
    for (bool interrupted : {false, true}) {
        interruptedFd = interrupted ? fd : -1;
        interruptions = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (interrupted ? ", interrupted" : ""));
            std::string buffer(c.count, '\0');
            const int64_t done = readHostFile(fd, buffer.data(), c.count, c.offset);
            ASSERT_GE(done, 0);
            EXPECT_EQ(buffer.substr(0, static_cast<size_t>(done)), c.bytes);
        }
        // Else the reads did not come through the pieces above.
        EXPECT_EQ(interruptions > 0, interrupted);
    }
    interruptedFd = -1;
    close(fd);
}

TEST_F(HostFileTest, ReadsAFileThatChangedSizeSinceItWasExamined) {
    HostFile file = openWithin("regular");
    ASSERT_EQ(file.status, HOST_FILE_OPEN);
    std::vector<uint8_t> bytes;
    // Grown: what was there when it was examined, no more.
    write("regular", "CUT bytes and more written meanwhile");
    ASSERT_TRUE(readHostFileStart(file.fd, static_cast<size_t>(file.size), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "CUT bytes");
    // Shrunk: what is left.
    ASSERT_EQ(truncate(path("regular").c_str(), 3), 0);
    ASSERT_TRUE(readHostFileStart(file.fd, static_cast<size_t>(file.size), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "CUT");
    close(file.fd);
}

TEST_F(HostFileTest, AFailedReadSaysWhy) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(readHostFile(ends[0], &byte, 1, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    std::vector<uint8_t> bytes(4, 1);
    errno = 0;
    EXPECT_FALSE(readHostFileStart(ends[0], 4, bytes));
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_TRUE(bytes.empty());
    close(ends[0]);
    close(ends[1]);
}

// The words every host puts after a name, the same from every thread.
TEST(HostErrorText, GivesTheSystemsWordsOnEveryThread) {
    const struct {
        int code;
        const char* words;
    } cases[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EISDIR, "Is a directory"},
        {9999, "Unknown error 9999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hostErrorText(c.code), c.words);
        std::string fromThread =
            std::async(std::launch::async, [&] { return hostErrorText(c.code); }).get();
        EXPECT_EQ(fromThread, c.words);
    }
}

} // namespace
