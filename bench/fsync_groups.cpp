// SPDX-License-Identifier: MIT
// How much making many small files durable costs, by way of doing it: N files
// of 857 bytes (a PNG of 8 x 1) written in DIR/work and renamed into DIR, in
// groups of GROUP, each group made durable by
//   each     an fsync of each file and of DIR, file by file (GROUP is 1)
//   serial   an fsync of each file of the group, one after another
//   threads  the same from THREADS threads at once
//   syncfs   one syncfs of the file system
// and, but for each, one fsync of DIR a group. Prints the time a file.
//   c++ -O2 -pthread bench/fsync_groups.cpp -o fsync_groups
//   ./fsync_groups MODE N GROUP THREADS DIR   (DIR is made, and emptied first)
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s each|serial|threads|syncfs N GROUP THREADS DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int count = atoi(argv[2]);
    const size_t group = mode == "each" ? 1 : static_cast<size_t>(atoi(argv[3]));
    const int threads = atoi(argv[4]);
    const std::filesystem::path dir = argv[5];
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "work");
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int workFd = open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY);
    char bytes[857];
    memset(bytes, 7, sizeof bytes);
    std::vector<std::string> pending;
    auto syncFile = [&](const std::string& name) {
        const int fd = openat(workFd, name.c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) {
            perror(name.c_str());
            exit(1);
        }
        close(fd);
    };
    auto commit = [&] {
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
        for (const std::string& name : pending) {
            renameat(workFd, name.c_str(), dirFd, name.c_str());
        }
        fsync(dirFd);
        pending.clear();
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'f');
        name += ".png";
        const int fd = openat(workFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0 || write(fd, bytes, sizeof bytes) != sizeof bytes || close(fd) != 0) {
            perror(name.c_str());
            return 1;
        }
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
    printf("%s, %d files, groups of %zu, %d threads: %.3f ms a file\n", mode.c_str(), count, group,
           threads, seconds * 1e3 / count);
    return 0;
}
