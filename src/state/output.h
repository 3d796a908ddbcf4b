// The output facility of a run and the ways a run ends early: a fatal stop
// after its messages, or an interrupt.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace qvx {

// Everything the program prints goes through here: the screen (standard
// output) and the results file "QVXoutput.txt". Either stream can be pointed
// at a string buffer so tests can capture it byte for byte. Formats are
// printf formats, so numbers come out exactly as the C library prints them.
// Built with QVX_EMBEDDED (inside a host program such as the R package) the
// screen goes only to a capture buffer, never to the process's standard
// output, and a second interrupt does not end the process.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    // Capture: screen text goes to *screen_buffer, results-file text to
    // *file_buffer (once the results file is "opened").
    void capture(std::string* screen_buffer, std::string* file_buffer);

    // Opens the results file for writing (replacing an earlier one) and holds
    // an exclusive lock on it until it is closed; in capture mode it only
    // marks the file buffer as open. Returns false when the file cannot be
    // opened or another process holds the lock (the file is then left
    // untouched); every later file write is then skipped.
    bool open_results(const char* name);
    // Closes the results file. Returns false when it, or any write or flush
    // before it, failed (see results_error).
    bool close_results();
    bool results_open() const { return file_open_; }
    // Pushes what was written so far to the results file.
    void flush_results();
    // The process holding the lock on the results file when open_results
    // failed for that reason (-1 when it could not be told), else 0.
    long lock_holder() const { return lock_holder_; }
    // The system's error number of the first failure to open, write, flush
    // or close the results file (not counting a lock held elsewhere); 0 when
    // all went well.
    int results_error() const { return results_error_; }
    const std::string& results_name() const { return results_name_; }

    void screen(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void file(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same line on the screen first, then in the results file.
    void both(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flushes the screen; then, if an interrupt arrived, throws Interrupted.
    void flush();

    // Quiet mode leaves a stretch of screen lines out (the results file is
    // unaffected); a stop lifts it so its message is always seen.
    void set_muted(bool muted) { muted_ = muted; }

    // Sees every text as it is written, before it is written: the progress
    // line clears itself from the terminal, the run record keeps the last
    // message and counts warnings.
    enum class Stream { screen, file };
    using Tap = std::function<void(Stream, const std::string&)>;
    void set_tap(Tap tap) { tap_ = std::move(tap); }

    // One piece of text as it was written to one stream.
    struct Written {
        bool to_file = false;
        std::string text;
    };
    // While a log is set, every piece of text written is also appended to it,
    // results-file text even while the file is closed; replay() writes such
    // a log again, each piece to its stream, as if written afresh now.
    void record(std::vector<Written>* log) { record_ = log; }
    void replay(const std::vector<Written>& log);

private:
    void write_screen(const std::string& text);
    void write_file(const std::string& text);
    void note_results_error(int error);

    std::string* screen_buffer_ = nullptr;
    std::string* file_buffer_ = nullptr;
    std::FILE* file_ = nullptr;
    bool file_open_ = false;
    bool muted_ = false;
    Tap tap_;
    std::vector<Written>* record_ = nullptr;
    std::string results_name_;
    long lock_holder_ = 0;
    int results_error_ = 0;
};

// Interrupts (SIGINT, SIGTERM) only set a flag; the run notices it at its
// next screen line or flush, which happen many times a second, and unwinds
// with Interrupted so that the results file is completed and closed.
void install_interrupt_handlers();
void restore_interrupt_handlers();
// The signal received so far (0: none); clear_interrupt forgets it.
int pending_interrupt();
void clear_interrupt();

class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal) : signal_(signal) {}
    int signal() const { return signal_; }
    const char* what() const noexcept override { return "Quorvex was interrupted"; }

private:
    int signal_;
};

// Thrown after the messages of a fatal stop have been printed. `main` catches
// it, closes the results file and exits with status 1.
class FatalStop : public std::exception {
public:
    const char* what() const noexcept override { return "Quorvex stopped after a fatal error"; }
};

// Ends the run: lifts quiet mode, flushes the screen and throws FatalStop.
// Callers print their messages first.
[[noreturn]] void stop(Output& out);

// Prints one message on the screen, then stops.
[[noreturn]] void fatal(Output& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A printf format's text, for messages that are composed before they are
// printed.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvx
