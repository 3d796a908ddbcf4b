/*
 * Formats printf-style text into strings and routes each piece to the screen, the results file,
 * capture buffers, a tap and a recording log, keeping the first error number the results file met.
 * The results file is opened without truncation, locked with a non-blocking write lock, and only
 * then emptied if it is a regular file. The SIGINT and SIGTERM handlers only store the signal;
 * screen() and flush() turn a stored signal into Interrupted, and stop() and fatal() lift quiet
 * mode before throwing FatalStop.
 */
#include "state/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <vector>

namespace qvx {

namespace {

// Formats into a 512-byte stack buffer first; longer text is formatted a second time into a heap
// buffer of the length the first call reported, so `args` is copied because a va_list can be
// walked only once.
std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    // A negative return is an encoding error, and the text is then empty.
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    // The length comes from vsnprintf, not strlen: "%c" of a zero character
    // is a real byte of the output.
    return std::string(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

Output::~Output() { close_results(); }

void Output::capture(std::string* screen_buffer, std::string* file_buffer) {
    screen_buffer_ = screen_buffer;
    file_buffer_ = file_buffer;
}

bool Output::open_results(const char* name) {
    close_results();
    results_name_ = name;
    // Both are cleared on each open, so lock_holder and results_error describe this attempt alone.
    lock_holder_ = 0;
    results_error_ = 0;
    if (file_buffer_ != nullptr) {
        file_buffer_->clear();
        file_open_ = true;
        return true;
    }
    // Not truncated before the lock is held: a second run in the same folder
    // must leave the first one's file alone.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        results_error_ = errno;
        return false;
    }
    // A zeroed l_start and l_len from SEEK_SET lock the whole file, however long it grows.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: EACCES or EAGAIN means another process holds a conflicting lock, and
    // F_GETLK then asks for its pid.
    if (::fcntl(fd, F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
        struct flock holder = lock;
        lock_holder_ = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? holder.l_pid : -1;
        ::close(fd);
        return false;
    }
    // Any other locking failure (a file system without locks) is no reason
    // to lose the results.
    struct stat info;
    // Only a regular file is emptied, so a results path naming a device or a pipe is written to
    // without ftruncate.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        results_error_ = errno;
        ::close(fd);
        return false;
    }
    // fdopen with "w" does not truncate again; the descriptor now belongs to the stream, and
    // fclose closes both.
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        results_error_ = errno;
        ::close(fd);
        return false;
    }
    file_open_ = true;
    return true;
}

void Output::note_results_error(int error) {
    // Only the first error is kept; an error number of 0 is recorded as EIO, so a failure never
    // reads as success.
    if (results_error_ == 0) results_error_ = error != 0 ? error : EIO;
}

bool Output::close_results() {
    if (file_ != nullptr) {
        // ferror is read before fclose because the stream may not be touched after it; with no
        // stream open, results_error_ is left as it was.
        const bool write_failed = std::ferror(file_) != 0;
        errno = 0;
        if (std::fclose(file_) != 0) note_results_error(errno);
        if (write_failed) note_results_error(EIO);
    }
    file_ = nullptr;
    file_open_ = false;
    return results_error_ == 0;
}

void Output::flush_results() {
    if (file_ == nullptr) return;
    errno = 0;
    if (std::fflush(file_) != 0) note_results_error(errno);
}

void Output::write_screen(const std::string& text) {
    // The log takes the text before the mute test, so muted lines are still replayed later; the
    // tap sees only what is shown.
    if (record_ != nullptr) record_->push_back({false, text});
    if (muted_) return;
    if (tap_) tap_(Stream::screen, text);
    if (screen_buffer_ != nullptr) {
        screen_buffer_->append(text);
        return;
    }
#ifndef QVX_EMBEDDED
    std::fwrite(text.data(), 1, text.size(), stdout);
#endif
}

void Output::write_file(const std::string& text) {
    if (record_ != nullptr) record_->push_back({true, text});
    // Results-file text reaches the log even while no file is open.
    if (!file_open_) return;
    if (tap_) tap_(Stream::file, text);
    if (file_buffer_ != nullptr) {
        file_buffer_->append(text);
        return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) note_results_error(errno);
}

void Output::screen(const char* fmt, ...) {
    // The interrupt is checked before formatting, so an interrupted run prints no further screen
    // line through here.
    if (pending_interrupt() != 0) throw Interrupted(pending_interrupt());
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    write_screen(text);
}

void Output::file(const char* fmt, ...) {
    // When neither a file nor a log would take the text, it is not even formatted.
    if (!file_open_ && record_ == nullptr) return;
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    write_file(text);
}

void Output::both(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    write_screen(text);
    write_file(text);
}

void Output::replay(const std::vector<Written>& log) {
    for (const Written& piece : log) {
        if (piece.to_file)
            write_file(piece.text);
        else
            write_screen(piece.text);
    }
}

void Output::flush() {
#ifndef QVX_EMBEDDED
    if (screen_buffer_ == nullptr) std::fflush(stdout);
#endif
    // The screen is flushed before Interrupted is thrown, so everything printed so far is seen.
    if (pending_interrupt() != 0) throw Interrupted(pending_interrupt());
}

namespace {

volatile std::sig_atomic_t g_interrupt = 0;

struct sigaction g_previous_int;
struct sigaction g_previous_term;
bool g_installed = false;

extern "C" void on_interrupt(int signal) {
#ifndef QVX_EMBEDDED
    // Only write and _exit are called here, both safe inside a signal handler; the status 128 plus
    // the signal number is what a shell reports for a killed process.
    if (g_interrupt != 0) {
        // A second interrupt while the first is being honoured: leave now.
        static const char message[] = "\nsecond interrupt: Quorvex stops at once\n";
        ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        ::_exit(128 + signal);
    }
#endif
    g_interrupt = signal;
}

}  // namespace

void install_interrupt_handlers() {
    // A second install would save this handler as the previous one, and restoring would then keep
    // it.
    if (g_installed) return;
    // sa_flags stays zero, so SA_RESTART is not set.
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &g_previous_int);
    ::sigaction(SIGTERM, &action, &g_previous_term);
    g_installed = true;
}

void restore_interrupt_handlers() {
    if (!g_installed) return;
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_installed = false;
}

int pending_interrupt() { return g_interrupt; }

void clear_interrupt() { g_interrupt = 0; }

void stop(Output& out) {
    out.set_muted(false);
    // With an interrupt pending, flush throws Interrupted in place of FatalStop.
    out.flush();
    throw FatalStop();
}

void fatal(Output& out, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    // Unmuted first, so the message gets past the mute test in write_screen.
    out.set_muted(false);
    out.screen("%s", text.c_str());
    stop(out);
}

std::string formatted(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    return text;
}

}  // namespace qvx
