// Outputs that are never seen half-written, made where nobody else can reach
// them. Each conversion makes its files in a workspace: a private folder
// (mode 0700) named ".cutconv-XXXXXX" beside the output, which the converter
// holds open. The filter reaches the workspace through that descriptor
// (/proc/self/fd/N/NAME), so no name in a shared folder is looked up twice
// or followed; finished files are renamed out of it into place.
//
// An interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE) removes every workspace and
// ends the process with 128 + the signal's number. A workspace left by a
// process that was killed outright is recognisable: nobody holds its lock.
#pragma once

#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Blocks the interrupt signals and starts the thread that handles them; call
// once, before any other thread starts.
void startInterruptHandling();
// Whether an interrupt came: long work stops early, its outputs unmade.
bool interruptRequested();

// The directory part of path, "." when it has none.
std::string directoryOf(const std::string& path);
bool pathExists(const std::string& path);

// The message of an errno value; safe from any thread.
std::string systemMessage(int errorCode);

// Flushes file and closes it (standard output is only flushed); false with
// error set when anything written was lost.
bool closeOutput(FILE* file, bool toStandardOutput, std::string& error);

class Workspace {
  public:
    Workspace() = default;
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Makes the workspace in directory. False with error set otherwise.
    bool create(const std::string& directory, std::string& error);
    // The path by which the filter reaches name inside the workspace.
    std::string filterPath(const char* name) const;
    // Makes name stand for fd, a file this process holds open: opening name
    // opens that very file, whatever happens meanwhile to the name it was
    // opened by.
    bool linkFile(const char* name, int fd, std::string& error);
    // Creates name for writing; a descriptor, or -1 with error set.
    int createFile(const char* name, std::string& error);
    // lstat of name; false when there is no such file.
    bool statFile(const char* name, struct stat& info) const;

    struct Move {
        const char* name;
        std::string target;
    };
    // Renames each name onto its target, in order, with no interrupt in
    // between. Without replace an existing target is kept and the move fails
    // ("exists"). On a failure failedTarget and error say which and why;
    // the moves done before it stay done.
    bool moveOut(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                 std::string& error);

  private:
    int directoryFd_ = -1;
    std::string path_;
};

// Whether a name is one of the converter's workspaces; such folders are never
// converted nor walked into.
bool isWorkspaceName(const std::string& fileName);

// Removes the workspace at path when no running process holds it (one left
// by a converter that was killed) and it belongs to this user. removed says
// whether it was; false with error set when it could not be examined.
bool removeStaleWorkspace(const std::string& path, bool& removed, std::string& error);
