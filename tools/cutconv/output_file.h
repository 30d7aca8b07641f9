/* SPDX-License-Identifier: MIT */
// Outputs that are never seen half-written, made where nobody else can reach
// them. Every output is made in the workspace of its folder: a private folder
// (mode 0700) named ".cutconv-XXXXXX" in the output's folder, holding a
// marker file, which the converter holds open and locked. A batch keeps one
// workspace per output folder for its whole run; each job's files in it carry
// the job's number ("7-o.png"), the links to the inputs the number of the
// thread that reads them ("2-i.CUT"). The filter reaches the workspace through
// its descriptor (/proc/self/fd/N/NAME), so no name in a shared folder is
// looked up twice or followed; finished files are made durable (fsync) and
// renamed out of it into place, and the folder is made durable after.
//
// An interrupt removes every workspace (interrupts.h). A workspace left by a
// process that was killed outright is recognisable: its name, its mode, its
// marker and its entries are the converter's, and nobody holds its lock.
#pragma once

#include "interrupts.h"
#include "system_errors.h"

#include <memory>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// The directory part of path, "." when it has none.
std::string directoryOf(const std::string& path);
bool pathExists(const std::string& path);

// Flushes file and closes it (standard output is only flushed); false with
// error set when anything written was lost. Standard output whose reader went
// away ends the process (stopForBrokenPipe).
bool closeOutput(FILE* file, bool toStandardOutput, std::string& error);

// Why the output at path cannot be made, before any work: it exists and
// replace is not set, or it exists and is no regular file (a device, a FIFO,
// a link, a folder: never replaced). Empty when it can be made.
std::string outputRefusal(const std::string& path, bool replace);

// Whether outputs are made durable before and after their rename (the
// default); set once, before any output is made.
void setOutputSync(bool sync);

struct WorkspaceFolder;

// Whether outputs are made durable (setOutputSync).
bool outputSync();

// One job's files in the workspace of its output folder.
class Workspace {
  public:
    Workspace() = default;
    ~Workspace();
    Workspace(Workspace&& other) noexcept;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Joins the workspace of directory, making it when there is none. False
    // with error set otherwise.
    bool create(const std::string& directory, std::string& error);
    // The path by which the filter reaches name inside the workspace; the
    // filter may make a file of that name, removed with the job's others.
    std::string filterPath(const char* name);
    // The path by which the filter opens image, a CUT file this process holds
    // open, with palette (its palette file, -1 when it has none) beside it:
    // opening either opens that very file, whatever happens meanwhile to the
    // name it was opened by. The names are the calling thread's, made once
    // in each workspace and kept for the run: each thread holds its current
    // pair at descriptors of its own that the names point at, so a file
    // costs two dup3 calls rather than links made and removed. Empty with
    // error set when the names cannot be made.
    std::string inputPath(int image, int palette, std::string& error);
    // Creates name for writing; a descriptor, or -1 with error set.
    int createFile(const char* name, std::string& error);
    // lstat of name; false when there is no such file.
    bool statFile(const char* name, struct stat& info) const;
    // Whether name holds the same bytes as the regular file at path.
    bool sameBytes(const char* name, const std::string& path) const;
    // Gives name the access and modification times of info.
    bool copyTimes(const char* name, const struct stat& info, std::string& error);

    struct Move {
        const char* name;
        std::string target; // in the workspace's folder
    };
    // Renames each name onto its target, in order, with no interrupt in
    // between: all or none. Every target is first checked: absent, or (with
    // replace) a regular file this process may replace; without replace an
    // existing target is kept and the move fails ("exists"). When a move
    // fails, those done before it are undone. On a failure failedTarget and
    // error say which and why.
    bool moveOut(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                 std::string& error);

    // moveOut in its three steps, for a batch that makes several jobs'
    // outputs durable together: the bytes of each file (fsync), the renames,
    // then the folder's entries (fsync of the folder, once for all the jobs
    // whose files went into it: sameFolder). syncFiles and syncFolder do
    // nothing when outputs are not made durable.
    bool syncFiles(const std::vector<Move>& moves, std::string& failedTarget,
                   std::string& error) const;
    bool placeFiles(const std::vector<Move>& moves, bool replace, std::string& failedTarget,
                    std::string& error);
    bool syncFolder(std::string& failedTarget, std::string& error) const;
    bool sameFolder(const Workspace& other) const { return folder_ == other.folder_; }

  private:
    std::string own(const char* name) const;
    void made(const char* name);

    WorkspaceFolder* folder_ = nullptr;
    std::string prefix_;
    // The job's files that may be in the workspace: removed with it.
    std::vector<std::string> made_;
};

// Keeps the workspace of a folder from one job of a batch to the next; it is
// removed when the last hold and job let go.
class WorkspaceHold {
  public:
    WorkspaceHold() = default;
    ~WorkspaceHold();
    WorkspaceHold(const WorkspaceHold&) = delete;
    WorkspaceHold& operator=(const WorkspaceHold&) = delete;
    bool hold(const std::string& directory, std::string& error);

  private:
    void release();

    std::string directory_;
    bool held_ = false;
};

// Jobs that start from now on make their files in new workspaces, while
// those of the jobs already begun stay where they are until the jobs end:
// a workspace whose files are being made durable is then no longer written
// in. On ext4 without a journal an fsync of a new file also writes out its
// folder, and files being made in that folder at the same time keep it
// dirty, so that every fsync writes it again and waits for the others.
void retireWorkspaces();

// Removes every workspace of this process; from the interrupt handler, after
// which no workspace is made or moved out of.
void removeEveryWorkspace();

// Whether path is a workspace of the converter (its name form, a folder with
// its marker); walks skip such folders.
bool isWorkspace(const std::string& path);

// Removes the workspace at path when it is proven the converter's (its name
// form, owner, mode 0700, marker, and only the converter's files inside) and
// no running process holds it. With dryRun nothing is removed. removed says
// whether it was (or would be); false with error set when it could not be
// examined.
bool removeStaleWorkspace(const std::string& path, bool dryRun, bool& removed, std::string& error);
