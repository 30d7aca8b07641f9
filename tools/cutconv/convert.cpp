#include "convert.h"

#include "commands.h"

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

// The jobs, in a stable order; false when a path cannot be read.
bool collectJobs(Reporter& reporter, const std::vector<std::string>& paths,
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
            jobs.push_back({path, outputFor(path, fs::path(path).filename(), options)});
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

bool convertPaths(const Filter& filter, Reporter& reporter, const std::vector<std::string>& paths,
                  const ConvertOptions& options) {
    std::vector<Job> jobs;
    bool ok = collectJobs(reporter, paths, options, jobs);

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
                    ? decodeFile(filter, reporter, job.input, job.output, false, options.force)
                    : encodeFile(filter, reporter, job.input, job.output, options.force);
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
