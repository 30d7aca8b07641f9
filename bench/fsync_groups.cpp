// SPDX-License-Identifier: MIT
// How much making many small files durable costs, by way of doing it: N files
// of 857 bytes (a PNG of 8 x 1) written in DIR/work and renamed into DIR, in
// groups of GROUP, each group made durable by
//   each     an fsync of each file and of DIR, file by file (GROUP is 1)
//   serial   an fsync of each file of the group, one after another
//   threads  the same from THREADS threads at once
//   syncfs   one syncfs of the file system
// and, but for each, one fsync of DIR a group; or
//   flush    N fsyncs of one file already durable: the device's cache flush
//            alone (GROUP and THREADS unused)
// Prints the time a file and the device's writes and cache flushes in that
// time (/sys/dev/block/MAJOR:MINOR/stat of DIR's file system, all of its
// users counted). With MAKING=same or MAKING=other in the environment, one
// more thread makes files in DIR/work or in DIR/other while each group's
// fsyncs run, as a batch's worker does, and its time a file is printed too.
//   c++ -O2 -pthread bench/fsync_groups.cpp -o fsync_groups
//   ./fsync_groups MODE N GROUP THREADS DIR   (DIR is made, and emptied first)
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The writes and cache flushes the device of fd's file system completed so
// far; -1 each where the kernel does not say. A partition's own counts.
void deviceCounts(int fd, long& writes, long& flushes) {
    writes = flushes = -1;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return;
    }
    std::ifstream in("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                     std::to_string(minor(info.st_dev)) + "/stat");
    std::vector<long> fields;
    for (long value; in >> value;) {
        fields.push_back(value);
    }
    if (fields.size() > 4) {
        writes = fields[4];
    }
    if (fields.size() > 15) {
        flushes = fields[15];
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s each|serial|threads|syncfs|flush N GROUP THREADS DIR\n",
                argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int count = atoi(argv[2]);
    const size_t group = mode == "each" ? 1 : static_cast<size_t>(atoi(argv[3]));
    const int threads = atoi(argv[4]);
    const std::filesystem::path dir = argv[5];
    const char* making = getenv("MAKING");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "work");
    std::filesystem::create_directories(dir / "other");
    sync();
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int workFd = open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY);
    const int otherFd = open((dir / "other").c_str(), O_RDONLY | O_DIRECTORY);
    char bytes[857];
    memset(bytes, 7, sizeof bytes);
    auto makeFile = [&](int folder, const std::string& name) {
        const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || write(fd, bytes, sizeof bytes) != sizeof bytes || close(fd) != 0) {
            perror(name.c_str());
            exit(1);
        }
    };
    long writes0 = 0;
    long flushes0 = 0;
    if (mode == "flush") {
        makeFile(workFd, "durable");
        const int fd = openat(workFd, "durable", O_RDONLY);
        fsync(fd);
        deviceCounts(dirFd, writes0, flushes0);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            fsync(fd);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long writes = 0;
        long flushes = 0;
        deviceCounts(dirFd, writes, flushes);
        printf("flush, %d fsyncs of a durable file: %.3f ms each; %ld writes, %ld flushes\n", count,
               seconds * 1e3 / count, writes - writes0, flushes - flushes0);
        return 0;
    }
    std::vector<std::string> pending;
    std::atomic<long> made{0};
    double makingSeconds = 0;
    auto syncFile = [&](const std::string& name) {
        const int fd = openat(workFd, name.c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) {
            perror(name.c_str());
            exit(1);
        }
        close(fd);
    };
    auto syncGroup = [&] {
        if (mode == "threads") {
            std::atomic<size_t> next{0};
            std::vector<std::thread> helpers;
            for (int t = 0; t < threads; ++t) {
                helpers.emplace_back([&] {
                    for (size_t i = next++; i < pending.size(); i = next++) {
                        syncFile(pending[i]);
                    }
                });
            }
            for (std::thread& helper : helpers) {
                helper.join();
            }
        } else if (mode == "syncfs") {
            syncfs(workFd);
        } else {
            for (const std::string& name : pending) {
                syncFile(name);
            }
        }
    };
    auto commit = [&] {
        if (making) {
            // A worker making the next files meanwhile.
            std::atomic<bool> synced{false};
            const int folder = strcmp(making, "same") == 0 ? workFd : otherFd;
            const auto start = std::chrono::steady_clock::now();
            std::thread maker([&] {
                while (!synced) {
                    // (Not "m" + to_string: gcc 12's -Wrestrict misfires on it at -O3.)
                    std::string name = std::to_string(made++);
                    name.insert(0, 1, 'm');
                    makeFile(folder, name);
                }
            });
            syncGroup();
            synced = true;
            maker.join();
            makingSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } else {
            syncGroup();
        }
        for (const std::string& name : pending) {
            renameat(workFd, name.c_str(), dirFd, name.c_str());
        }
        fsync(dirFd);
        pending.clear();
    };
    deviceCounts(dirFd, writes0, flushes0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'f');
        name += ".png";
        makeFile(workFd, name);
        pending.push_back(name);
        if (pending.size() >= group) {
            commit();
        }
    }
    if (!pending.empty()) {
        commit();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long writes = 0;
    long flushes = 0;
    deviceCounts(dirFd, writes, flushes);
    printf("%s, %d files, groups of %zu, %d threads: %.3f ms a file; %ld writes, %ld flushes",
           mode.c_str(), count, group, threads, seconds * 1e3 / count, writes - writes0,
           flushes - flushes0);
    if (making && made > 0) {
        printf("; files made meanwhile in %s: %.3f ms each", making,
               makingSeconds * 1e3 / static_cast<double>(made.load()));
    }
    printf("\n");
    return 0;
}
