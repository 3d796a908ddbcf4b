/*
 * Guards the files of an output set. PrefixLock takes a non-blocking fcntl write lock on
 * PREFIX.lock. It keeps the lock only if the name still leads to the locked file, records its
 * process id there, and removes the file while still holding the lock. StagedFile writes to
 * PATH.part, keeps the first error number from any write, flush, close or rename, and renames onto
 * PATH only at a clean commit; otherwise it removes the temporary file. write_whole_file runs
 * open, write and commit in that order. remove_files clears regular files and links along with
 * their staged twins, and lock_refusal turns a failed acquire into the line a run stops with.
 */
#include "output_set/output_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvx {

PrefixLock::~PrefixLock() { release(); }

// A lock file unlinked or replaced between open and stat makes the loop try again. After 100 such
// misses it reports failed with EAGAIN. Because of O_NOFOLLOW, a link at the lock path makes open
// fail, which also reports failed.
PrefixLock::Outcome PrefixLock::acquire(const std::string& prefix) {
    // Releasing first means calling acquire again on the same object drops any lock it already
    // holds.
    release();
    path_ = prefix + ".lock";
    holder_ = 0;
    error_ = 0;
    // The file of a lock let go is removed; a run that opened it just before
    // then holds a lock on a file no longer under its name, so the lock
    // counts only once the name still leads to the locked file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error_ = errno;
            return Outcome::failed;
        }
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // An all-zero start and length lock the whole file. F_SETLK returns at once instead of
        // waiting for the holder.
        if (::fcntl(fd, F_SETLK, &lock) != 0) {
            const int why = errno;
            if (why == EACCES || why == EAGAIN) {
                struct flock holder = lock;
                // If the holder lets go between the two calls, F_GETLK reports F_UNLCK and holder_
                // becomes -1, meaning unknown.
                holder_ = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : -1;
                ::close(fd);
                return Outcome::taken_elsewhere;
            }
            // A file system without locks: nothing to guard with.
        }
        struct stat opened, named;
        // Comparing device and inode numbers tells whether the locked descriptor and the name are
        // still the same file.
        if (::fstat(fd, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            fd_ = fd;
            // The holder's process, for a person who looks.
            const std::string pid = std::to_string(::getpid()) + "\n";
            // Truncating first keeps a longer earlier process id from leaving stray digits. The
            // write result is discarded because the id is only informational.
            if (::ftruncate(fd, 0) == 0) {
                const ssize_t ignored = ::write(fd, pid.data(), pid.size());
                (void)ignored;
            }
            return Outcome::held;
        }
        ::close(fd);
    }
    error_ = EAGAIN;
    return Outcome::failed;
}

void PrefixLock::release() {
    // Calling release again, or before any lock was held, does nothing because fd_ is -1.
    if (fd_ < 0) return;
    // Removed while still held, so no other run can take a lock on it that
    // this run's end would then break.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

std::string staged_name(const std::string& path) { return path + ".part"; }

StagedFile::~StagedFile() { abandon(); }

void StagedFile::note(int error) {
    // Only the first failure is kept. A failure that left errno at 0, such as a short fwrite, is
    // recorded as EIO.
    if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool StagedFile::open(const std::string& path) {
    abandon();
    path_ = path;
    error_ = 0;
    fp_ = std::fopen(staged_name(path).c_str(), "w");
    if (fp_ == nullptr) {
        note(errno);
        return false;
    }
    return true;
}

void StagedFile::write(const std::string& text) {
    // Once an error is recorded, later writes are skipped. errno is cleared beforehand so that a
    // stale value is not blamed for this call.
    if (fp_ == nullptr || error_ != 0) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), fp_) != text.size()) note(errno);
}

void StagedFile::flush() {
    if (fp_ == nullptr || error_ != 0) return;
    errno = 0;
    if (std::fflush(fp_) != 0) note(errno);
}

// A never-opened file returns false without recording an error. fp_ is nulled before the rename,
// so the destructor's abandon does nothing after a commit. If anything failed, PATH keeps its
// earlier contents.
bool StagedFile::commit() {
    if (fp_ == nullptr) return false;
    errno = 0;
    if (std::fflush(fp_) != 0) note(errno);
    // ferror catches a failure from an earlier buffered write that reported no short count.
    if (std::ferror(fp_) != 0) note(EIO);
    errno = 0;
    if (std::fclose(fp_) != 0) note(errno);
    fp_ = nullptr;
    const std::string staged = staged_name(path_);
    if (error_ == 0 && std::rename(staged.c_str(), path_.c_str()) != 0) note(errno);
    if (error_ != 0) {
        std::remove(staged.c_str());
        return false;
    }
    return true;
}

void StagedFile::abandon() {
    // The fclose result is ignored and error_ is left as it was, since the file is discarded
    // anyway.
    if (fp_ == nullptr) return;
    std::fclose(fp_);
    fp_ = nullptr;
    std::remove(staged_name(path_).c_str());
}

int write_whole_file(const std::string& path, const std::string& text) {
    StagedFile file;
    if (file.open(path)) {
        file.write(text);
        file.commit();
    }
    // The result of commit is not needed, because error() already holds the first failure. When
    // open fails, it gives fopen's errno.
    return file.error();
}

bool is_special_file(const std::string& path) {
    struct stat info;
    // stat follows links, so a link to a regular file counts as regular. A missing path returns
    // false.
    if (::stat(path.c_str(), &info) != 0) return false;
    return !S_ISREG(info.st_mode);
}

std::vector<std::string> remove_files(const std::vector<std::string>& paths, std::vector<std::string>& failed) {
    std::vector<std::string> removed;
    for (const std::string& name : paths)
        for (const std::string& path : {name, staged_name(name)}) {
            struct stat info;
            // lstat does not follow links, so a link is removed itself and its target is left
            // alone. Missing paths are skipped silently, and so are folders and devices at the
            // next step.
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
            if (::unlink(path.c_str()) == 0)
                removed.push_back(path);
            else
                failed.push_back(path + ": " + std::strerror(errno));
        }
    return removed;
}

std::string lock_refusal(const PrefixLock& lock, PrefixLock::Outcome outcome, const std::string& prefix) {
    // Any outcome other than failed produces the message about another run.
    if (outcome == PrefixLock::Outcome::failed)
        return "ERROR the output set " + prefix + " cannot be written: its lock file " + lock.path() +
               " cannot be made: " + std::strerror(lock.error()) + "\n";
    // Only a positive holder is named; -1 (unknown) and 0 omit the process.
    const std::string process = lock.holder() > 0 ? " (process " + std::to_string(lock.holder()) + ")" : "";
    return "ERROR another Quorvex run" + process + " is writing the output set " + prefix + "; wait until it ends\n";
}

}  // namespace qvx
