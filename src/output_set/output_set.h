// The files of one output set (--out PREFIX): a lock that lets one run at a
// time write under a prefix, files that appear under their names only when
// complete, and the clearing of an earlier run's files before a new run
// writes any.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qvx {

// An exclusive lock on PREFIX, held through the file PREFIX.lock while the
// object lives; the file is removed when the lock is let go.
class PrefixLock {
public:
    PrefixLock() = default;
    ~PrefixLock();
    PrefixLock(const PrefixLock&) = delete;
    PrefixLock& operator=(const PrefixLock&) = delete;

    enum class Outcome { held, taken_elsewhere, failed };
    // Takes the lock. taken_elsewhere: another process holds it (holder() names
    // it, -1 when it could not be told); failed: the lock file could not be
    // made (error() gives the system's error number).
    Outcome acquire(const std::string& prefix);
    void release();

    const std::string& path() const { return path_; }
    long holder() const { return holder_; }
    int error() const { return error_; }

private:
    std::string path_;
    int fd_ = -1;
    long holder_ = 0;
    int error_ = 0;
};

// Why `lock` could not be taken on PREFIX, as the line a run stops with
// (ending in a newline): another run holds it (naming its process when known),
// or the lock file cannot be made.
std::string lock_refusal(const PrefixLock& lock, PrefixLock::Outcome outcome, const std::string& prefix);

// A file written under PATH.part and renamed to PATH by commit(), so that
// PATH holds either nothing of this run or the whole file. Every write,
// flush, close and rename is checked; the first failure is kept.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates (or empties) PATH.part. False when it cannot be opened.
    bool open(const std::string& path);
    bool is_open() const { return fp_ != nullptr; }
    void write(const std::string& text);
    // Pushes what was written to the system.
    void flush();
    // Closes the file and renames it to its name. False, with the temporary
    // file removed, when anything failed since open().
    bool commit();
    // Closes and removes the temporary file.
    void abandon();

    const std::string& path() const { return path_; }
    bool ok() const { return error_ == 0; }
    int error() const { return error_; }

private:
    void note(int error);

    std::string path_;
    std::FILE* fp_ = nullptr;
    int error_ = 0;
};

// Writes `text` as PATH through a staged file. Returns 0, or the system's
// error number of the first failure (PATH is then left as it was).
int write_whole_file(const std::string& path, const std::string& text);

// The temporary name a staged file is written under.
std::string staged_name(const std::string& path);

// Whether `path` exists and is something other than a regular file (a
// device, a folder, a link to either...), which an output set never
// replaces.
bool is_special_file(const std::string& path);

// Removes each path that exists as a regular file or a link, and the
// temporary file of each; returns those removed. A path that cannot be
// removed is put in `failed` with the system's reason.
std::vector<std::string> remove_files(const std::vector<std::string>& paths, std::vector<std::string>& failed);

}  // namespace qvx
