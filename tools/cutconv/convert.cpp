// SPDX-License-Identifier: MIT
#include "convert.h"

#include "commands.h"
#include "cores.h"
#include "group_commit.h"
#include "memory_budget.h"
#include "output_file.h"
#include "output_names.h"
#include "palette_path.h"
#include "png_write.h"
#include "text_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Job {
    std::string input;
    std::string output;
    std::string palette; // the palette output of --to cut
    bool refused = false;
    bool halfPair = false; // --skip-existing: the palette is there, the image is not
};

bool hasExtension(const fs::path& path, const char* ext) {
    return asciiLowerCase(path.extension().string()) == ext;
}

std::string outputFor(const fs::path& input, const fs::path& relative,
                      const ConvertOptions& options) {
    const char* ext = options.target == ConvertTarget::png ? ".png" : ".CUT";
    if (options.outputDirectory.empty()) {
        return withExtension(input.string(), ext);
    }
    return withExtension((fs::path(options.outputDirectory) / relative).string(), ext);
}

// Where a listed file goes below an output directory: its own relative path
// when that stays below, else its name.
fs::path listedRelative(const std::string& path) {
    const fs::path given(path);
    if (given.is_absolute()) {
        return given.filename();
    }
    for (const fs::path& part : given) {
        if (part == "..") {
            return given.filename();
        }
    }
    return given.lexically_normal();
}

struct Walk {
    Reporter& reporter;
    const ConvertOptions& options;
    size_t unreadable = 0; // entries that could not be read
    size_t cleaned = 0;    // stale workspaces removed

    void fail(const fs::path& path, const std::string& reason) {
        reporter.error(path.string(), reason);
        ++unreadable;
    }

    void workspaceFound(const fs::path& path) {
        if (!options.clean) {
            return;
        }
        bool removed = false;
        std::string error;
        if (!removeStaleWorkspace(path.string(), options.dryRun, removed, error)) {
            fail(path, error);
        }
        if (removed && options.dryRun) {
            printLine("would remove " + printable(path.string()));
        }
        cleaned += removed ? 1 : 0;
    }

    // Every matching file below root (links to folders are not followed;
    // workspaces are not walked into); every entry that cannot be read is a
    // failure with its path.
    void walk(const fs::path& root, const char* inputExt, std::vector<Job>* jobs) {
        std::vector<fs::path> folders{root};
        std::vector<Job> found;
        while (!folders.empty()) {
            const fs::path folder = folders.back();
            folders.pop_back();
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
                const fs::path& path = entries->path();
                if (isWorkspace(path.string())) {
                    workspaceFound(path);
                    continue;
                }
                // The entry's own type as the listing gave it: no lstat of
                // each entry where the file system tells the type.
                std::error_code typeError;
                const bool link = entries->is_symlink(typeError);
                if (!typeError && !link && entries->is_directory(typeError)) {
                    folders.push_back(path);
                    continue;
                }
                if (!jobs || !hasExtension(path, inputExt)) {
                    continue;
                }
                bool regular = false;
                bool linkToFolder = false;
                if (!typeError && link) {
                    const fs::file_status target = entries->status(typeError);
                    regular = fs::is_regular_file(target);
                    linkToFolder = fs::is_directory(target);
                } else if (!typeError) {
                    regular = entries->is_regular_file(typeError);
                }
                if (typeError) {
                    fail(path, "cannot be read: " + typeError.message());
                } else if (linkToFolder) {
                    continue; // a link to a folder
                } else if (!regular) {
                    fail(path, "is not a regular file");
                } else {
                    found.push_back({path.string(),
                                     outputFor(path, path.lexically_relative(root), options),
                                     {},
                                     false});
                }
            }
            if (error) {
                fail(folder, "cannot read the folder: " + error.message());
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const Job& a, const Job& b) { return a.input < b.input; });
        if (jobs) {
            jobs->insert(jobs->end(), found.begin(), found.end());
        }
    }
};

void collectJobs(Walk& walk, const std::vector<std::string>& paths, bool keepFolders,
                 std::vector<Job>* jobs) {
    const char* inputExt = walk.options.target == ConvertTarget::png ? ".cut" : ".png";
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error) {
            walk.fail(path, "cannot be read: " + error.message());
            continue;
        }
        if (fs::is_directory(status)) {
            walk.walk(path, inputExt, jobs);
        } else if (jobs) {
            const fs::path relative =
                keepFolders ? listedRelative(path) : fs::path(path).filename();
            jobs->push_back({path, outputFor(path, relative, walk.options), {}, false});
        }
    }
}

// Refuses, before any work, each file whose output cannot be made: its
// palette path is beyond the filter, or it would write a file that another
// file of the run writes too (letter case ignored, as the lookup ignores it).
size_t refuseCollisions(Reporter& reporter, std::vector<Job>& jobs, const ConvertOptions& options) {
    std::map<std::string, size_t> writers;
    OutputKeys keys;
    size_t refused = 0;
    auto refuse = [&](Job& job) {
        if (!job.refused) {
            job.refused = true;
            ++refused;
        }
    };
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        std::vector<std::string> outputs{job.output};
        if (options.target == ConvertTarget::cut) {
            const std::string problem = encodeOutputProblem(job.input, job.output);
            if (!problem.empty()) {
                reporter.error(job.input, problem + " (" + job.output + ")");
                refuse(job);
                continue;
            }
            job.palette = palettePathFor(job.output);
            outputs.push_back(job.palette);
        }
        for (const std::string& output : outputs) {
            const auto [at, added] = writers.emplace(keys.key(output), i);
            if (!added) {
                Job& other = jobs[at->second];
                reporter.error(job.input, "would write " + output + ", as " + other.input +
                                              " does; neither is converted");
                refuse(job);
                refuse(other);
                break;
            }
        }
    }
    return refused;
}

// The workspace of each output folder, held from the folder's first job to
// its last, so that a batch makes one per folder. A folder whose workspace
// cannot be made fails each of its files, said once.
class FolderHolds {
  public:
    explicit FolderHolds(const std::vector<Job>& jobs) {
        for (const Job& job : jobs) {
            ++folders_[directoryOf(job.output)].remaining;
        }
    }
    // False when the folder has no workspace; error is set the first time.
    bool enter(const std::string& folder, std::string& error) {
        std::lock_guard lock(mutex_);
        Folder& entry = folders_[folder];
        if (entry.failed) {
            return false;
        }
        if (!entry.hold) {
            entry.hold = std::make_unique<WorkspaceHold>();
            if (!entry.hold->hold(folder, error)) {
                entry.hold.reset();
                entry.failed = true;
                return false;
            }
        }
        return true;
    }
    void leave(const std::string& folder) {
        std::lock_guard lock(mutex_);
        Folder& entry = folders_[folder];
        if (--entry.remaining == 0) {
            entry.hold.reset();
        }
    }

  private:
    struct Folder {
        size_t remaining = 0;
        bool failed = false;
        std::unique_ptr<WorkspaceHold> hold;
    };
    std::mutex mutex_;
    std::map<std::string, Folder> folders_;
};

// Descriptors one job holds at most: its input and palette and the thread's
// copies of them, the filter's two, the output, and one to spare.
constexpr uint64_t DESCRIPTORS_PER_JOB = 8;

uint64_t openDescriptors() {
    uint64_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The threads that sync a batch's outputs (GroupCommit::start): each holds a
// file open as it syncs it and has a stack; they take at most half of the
// descriptors left beyond the main thread's job, and a quarter of the
// address space left.
unsigned syncersAllowed(uint64_t perThreadMemory) {
    uint64_t allowed = GroupCommit::SYNC_THREADS;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const uint64_t used = openDescriptors() + 2 * DESCRIPTORS_PER_JOB;
        allowed = std::min(allowed, files.rlim_cur > used ? (files.rlim_cur - used) / 2 : 0);
    }
    const uint64_t space = addressSpaceLeft();
    if (space != UINT64_MAX) {
        allowed = std::min(allowed, space / 4 / std::max<uint64_t>(perThreadMemory, 1));
    }
    return static_cast<unsigned>(std::max<uint64_t>(allowed, 1));
}

// The jobs the process can run at once: no more than asked, than the
// descriptors left allow, or than the address space left holds a thread's
// stack and scratch; at least one (the main thread). syncers: the threads
// that hold a file open as they sync it.
unsigned workersAllowed(unsigned asked, uint64_t perJobMemory, unsigned syncers) {
    uint64_t allowed = asked;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const uint64_t used = openDescriptors() + 2 * DESCRIPTORS_PER_JOB + syncers;
        allowed =
            std::min(allowed, files.rlim_cur > used ? (files.rlim_cur - used) / DESCRIPTORS_PER_JOB
                                                    : uint64_t{0});
    }
    const uint64_t space = addressSpaceLeft();
    if (space != UINT64_MAX) {
        allowed = std::min(allowed, space / std::max<uint64_t>(perJobMemory, 1));
    }
    return static_cast<unsigned>(std::max<uint64_t>(allowed, 1));
}

bool outputsExist(const Job& job) {
    return pathExists(job.output) && (job.palette.empty() || pathExists(job.palette));
}

} // namespace

bool expandFolders(Reporter& reporter, const std::vector<std::string>& paths,
                   std::vector<std::string>& files) {
    const ConvertOptions options; // --to png: the walk finds .cut files
    Walk walk{reporter, options};
    for (const std::string& path : paths) {
        std::error_code error;
        if (!fs::is_directory(fs::status(path, error))) {
            files.push_back(path); // its own command says what it is
            continue;
        }
        std::vector<Job> jobs;
        walk.walk(path, ".cut", &jobs);
        for (const Job& job : jobs) {
            files.push_back(job.input);
        }
    }
    return walk.unreadable == 0;
}

bool readPathList(const std::string& listFile, bool nulSeparated, std::vector<std::string>& paths,
                  std::string& error) {
    const int fd = listFile == "-" ? STDIN_FILENO : open(listFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open: " + systemMessage(errno);
        return false;
    }
    const char separator = nulSeparated ? '\0' : '\n';
    std::string entry;
    std::vector<char> buffer(1 << 16);
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != separator) {
                entry += buffer[i];
            } else if (!entry.empty()) {
                paths.push_back(std::move(entry));
                entry.clear();
            }
        }
    }
    const int readError = errno;
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    if (got < 0) {
        error = "cannot read: " + systemMessage(readError);
        return false;
    }
    if (!entry.empty()) {
        paths.push_back(entry);
    }
    return true;
}

bool convertPaths(const Filter& filter, Reporter& reporter, const std::vector<std::string>& paths,
                  const std::vector<std::string>& listed, const ConvertOptions& options) {
    Walk walk{reporter, options};
    if (options.clean) {
        std::vector<std::string> roots = paths;
        if (!options.outputDirectory.empty() && fs::is_directory(options.outputDirectory)) {
            roots.push_back(options.outputDirectory);
        }
        collectJobs(walk, roots, false, nullptr);
        if (reporter.verbosity() != Verbosity::quiet) {
            printLine(std::string(options.dryRun ? "would remove " : "removed ") +
                      std::to_string(walk.cleaned) + " temporary folders left by interrupted runs");
        }
        if (!options.convert) {
            return walk.unreadable == 0;
        }
    }

    std::vector<Job> jobs;
    collectJobs(walk, paths, false, &jobs);
    collectJobs(walk, listed, true, &jobs);
    const size_t refused = refuseCollisions(reporter, jobs, options);

    if (options.dryRun) {
        size_t count = 0;
        for (const Job& job : jobs) {
            if (job.refused) {
                continue;
            }
            const std::string written = options.target == ConvertTarget::png
                                            ? job.output
                                            : job.output + " and " + job.palette;
            printLine("would write " + printable(written) + " (from " + printable(job.input) + ")");
            ++count;
        }
        printLine("files that would be converted: " + std::to_string(count));
        return refused == 0 && walk.unreadable == 0;
    }

    // Output directories are made up front, not by racing workers; each
    // folder once.
    std::vector<Job> ready;
    size_t failedEarly = refused;
    size_t skipped = 0;
    // The inputs that failed, for the summary: in input order whatever the
    // order the workers finished in.
    std::vector<std::string> failedInputs;
    std::mutex failedMutex;
    std::map<std::string, std::string> madeFolders; // parent: why it could not be made
    for (const Job& job : jobs) {
        if (job.refused) {
            failedInputs.push_back(job.input);
            continue;
        }
        if (options.skipExisting && outputsExist(job)) {
            ++skipped;
            continue;
        }
        Job kept = job;
        // The palette alone is what a run killed between the pair's renames
        // leaves: the conversion finishes it when the palette is its own.
        kept.halfPair = options.skipExisting && !job.palette.empty() && pathExists(job.palette);
        const fs::path parent = fs::path(job.output).parent_path();
        auto made = madeFolders.find(parent.string());
        if (made == madeFolders.end()) {
            std::error_code error;
            if (!parent.empty()) {
                fs::create_directories(parent, error);
            }
            made = madeFolders.emplace(parent.string(), error ? error.message() : "").first;
        }
        if (!made->second.empty()) {
            reporter.error(parent.string(), "cannot create the directory: " + made->second);
            ++failedEarly;
            failedInputs.push_back(job.input);
            continue;
        }
        ready.push_back(kept);
    }

    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    FolderHolds holds(ready);
    reporter.startProgress(ready.size());
    reporter.orderJobs(ready.size());
    auto settle = [&](size_t job, bool ok) {
        if (!ok) {
            ++failed;
            std::lock_guard lock(failedMutex);
            failedInputs.push_back(ready[job].input);
        }
        reporter.settle(job);
    };
    // Durable outputs are committed in groups by a thread of their own;
    // without fsyncs there is nothing to group, and each job's outputs are
    // put in place as it ends.
    GroupCommit commit(reporter, settle);
    const unsigned syncers = outputSync() ? syncersAllowed(threadMemory()) : 0;
    if (outputSync()) {
        commit.start(syncers);
    }
    // Whether the job's outcome is settled (false: handed to the commit).
    auto convertOne = [&](size_t index) {
        const Job& job = ready[index];
        const std::string folder = directoryOf(job.output);
        std::string error;
        if (!holds.enter(folder, error)) {
            if (!error.empty()) {
                reporter.error(folder, error);
            }
            settle(index, false);
            return;
        }
        const BatchJob batch{&commit, index};
        DecodeOptions decode = options.decode;
        decode.batch = batch;
        EncodeOptions encode = options.encode;
        encode.completeHalfPair = job.halfPair;
        encode.batch = batch;
        bool handedOver = false;
        try {
            handedOver = options.target == ConvertTarget::png
                             ? decodeFile(filter, reporter, job.input, job.output, decode)
                             : encodeFile(filter, reporter, job.input, job.output, encode);
        } catch (const std::exception& problem) {
            reporter.error(job.input, problem.what());
        }
        holds.leave(folder);
        if (!handedOver) {
            settle(index, false);
        }
    };
    auto work = [&] {
        for (size_t i = next++; i < ready.size() && !interruptRequested(); i = next++) {
            reporter.fileStarted(ready[i].input);
            reporter.workFor(i);
            convertOne(i);
            reporter.workFor(Reporter::NO_JOB);
        }
    };
    const unsigned asked =
        static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(options.jobs, ready.size())));
    const unsigned workers = workersAllowed(asked, threadMemory(), syncers);
    if (workers < asked) {
        reporter.warning("", std::to_string(workers) + " files at a time, not " +
                                 std::to_string(asked) +
                                 ": the process's descriptor or memory limit allows no more");
    }
    // Images written at once share the processors rather than each taking
    // them all for its compression.
    setPngDeflateThreads(std::max(1u, availableCores() / workers));
    std::vector<std::thread> threads;
    try {
        for (unsigned w = 1; w < workers; ++w) {
            threads.emplace_back(work);
        }
    } catch (const std::exception&) {
        // The workers that started (and this thread) do the work.
        reporter.warning("", std::to_string(threads.size() + 1) + " files at a time, not " +
                                 std::to_string(workers) + ": no more threads could start");
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    commit.finish();
    reporter.endProgress();

    const size_t total = ready.size() + failedEarly + skipped;
    const size_t failures = failed + failedEarly;
    if (reporter.verbosity() != Verbosity::quiet) {
        std::string line = "converted " + std::to_string(total - failures - skipped) + " of " +
                           std::to_string(total) + " files";
        if (failures) {
            line += ", " + std::to_string(failures) + " failed";
        }
        if (skipped) {
            line += ", " + std::to_string(skipped) + " skipped (outputs exist)";
        }
        if (walk.unreadable) {
            line += "; " + std::to_string(walk.unreadable) + " entries could not be read";
        }
        printLine(line);
        std::sort(failedInputs.begin(), failedInputs.end());
        for (const std::string& input : failedInputs) {
            printLine("failed: " + printable(input));
        }
    }
    return failures == 0 && walk.unreadable == 0;
}
