#include "convert.h"

#include "commands.h"
#include "output_file.h"
#include "palette_path.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdio.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct Job {
    std::string input;
    std::string output;
};

bool hasExtension(const fs::path& path, const char* ext) {
    std::string found = path.extension().string();
    std::transform(found.begin(), found.end(), found.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return found == ext;
}

// Our own temporary files, possibly of a conversion running meanwhile.
bool isTemporary(const fs::path& path) {
    return path.filename().string().starts_with(".cutconv-");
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

// The jobs, in a stable order; false when a path cannot be read.
bool collectJobs(Reporter& reporter, const std::vector<std::string>& paths, bool keepFolders,
                 const ConvertOptions& options, std::vector<Job>& jobs) {
    const char* inputExt = options.target == ConvertTarget::png ? ".cut" : ".png";
    bool ok = true;
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error) {
            reporter.error(path, error.message());
            ok = false;
            continue;
        }
        if (!fs::is_directory(status)) {
            const fs::path relative =
                keepFolders ? listedRelative(path) : fs::path(path).filename();
            jobs.push_back({path, outputFor(path, relative, options)});
            continue;
        }
        std::vector<Job> found;
        fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied,
                                              error);
        for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            const fs::path& file = walk->path();
            if (!walk->is_regular_file(error) || !hasExtension(file, inputExt) ||
                isTemporary(file)) {
                continue;
            }
            found.push_back(
                {file.string(), outputFor(file, file.lexically_relative(path), options)});
        }
        if (error) {
            reporter.error(path, error.message());
            ok = false;
        }
        std::sort(found.begin(), found.end(),
                  [](const Job& a, const Job& b) { return a.input < b.input; });
        jobs.insert(jobs.end(), found.begin(), found.end());
    }
    return ok;
}

} // namespace

bool readPathList(const std::string& listFile, bool nulSeparated, std::vector<std::string>& paths,
                  std::string& error) {
    FILE* file = listFile == "-" ? stdin : fopen(listFile.c_str(), "rb");
    if (!file) {
        error = "cannot open: " + systemMessage(errno);
        return false;
    }
    const int separator = nulSeparated ? '\0' : '\n';
    std::string entry;
    for (int c; (c = getc(file)) != EOF;) {
        if (c == separator) {
            if (!entry.empty()) {
                paths.push_back(entry);
            }
            entry.clear();
        } else {
            entry += static_cast<char>(c);
        }
    }
    if (!entry.empty()) {
        paths.push_back(entry);
    }
    const bool failed = ferror(file) != 0;
    const int readError = errno;
    if (file != stdin) {
        fclose(file);
    }
    if (failed) {
        error = "cannot read: " + systemMessage(readError);
        return false;
    }
    return true;
}

bool convertPaths(const Filter& filter, Reporter& reporter, const std::vector<std::string>& paths,
                  const std::vector<std::string>& listed, const ConvertOptions& options) {
    std::vector<Job> jobs;
    bool ok = collectJobs(reporter, paths, false, options, jobs);
    ok = collectJobs(reporter, listed, true, options, jobs) && ok;

    if (options.dryRun) {
        for (const Job& job : jobs) {
            const std::string written = options.target == ConvertTarget::png
                                            ? job.output
                                            : job.output + " and " + palettePathFor(job.output);
            printf("would write %s (from %s)\n", written.c_str(), job.input.c_str());
        }
        printf("files that would be converted: %zu\n", jobs.size());
        fflush(stdout);
        return ok;
    }

    // Output directories are made up front, not by racing workers.
    std::vector<Job> ready;
    for (const Job& job : jobs) {
        const fs::path parent = fs::path(job.output).parent_path();
        std::error_code error;
        if (!parent.empty()) {
            fs::create_directories(parent, error);
        }
        if (error) {
            reporter.error(parent.string(), "cannot create the directory: " + error.message());
            ok = false;
            continue;
        }
        ready.push_back(job);
    }

    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    reporter.startProgress(ready.size());
    auto work = [&] {
        for (size_t i = next++; i < ready.size(); i = next++) {
            const Job& job = ready[i];
            reporter.fileStarted(job.input);
            const bool done =
                options.target == ConvertTarget::png
                    ? decodeFile(filter, reporter, job.input, job.output, options.decode)
                    : encodeFile(filter, reporter, job.input, job.output, options.encode);
            if (!done) {
                ++failed;
            }
            reporter.fileDone();
        }
    };
    const unsigned workers =
        static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(options.jobs, ready.size())));
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    reporter.endProgress();

    if (reporter.verbosity() != Verbosity::quiet) {
        printf("converted %zu of %zu files", ready.size() - failed, ready.size());
        if (failed) {
            printf(", %zu failed", failed.load());
        }
        printf("\n");
        fflush(stdout);
    }
    return ok && failed == 0;
}
