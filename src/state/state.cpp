/*
 * Formats printf-style text and sends it to the screen, the results file, capture buffers, a tap
 * and a recording log. Its results file is a plain fopen stream, neither locked nor checked for
 * errors, and flush only flushes. stop() and fatal() take the whole State and act on its Output,
 * lifting quiet mode before throwing FatalStop.
 */
#include "state/state.h"

#include <cstdarg>
#include <vector>

namespace qvx {

namespace {

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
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
    if (file_buffer_ != nullptr) {
        file_buffer_->clear();
        file_open_ = true;
        return true;
    }
    // Mode "w" truncates the file at once and takes no lock; file_open_ mirrors whether fopen
    // succeeded.
    file_ = std::fopen(name, "w");
    file_open_ = file_ != nullptr;
    return file_open_;
}

void Output::close_results() {
    // The result of fclose is not looked at.
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    file_open_ = false;
}

void Output::write_screen(const std::string& text) {
    // Recorded before the mute test, so muted text is still in the log.
    if (record_ != nullptr) record_->push_back({false, text});
    if (muted_) return;
    if (tap_) tap_(Stream::screen, text);
    if (screen_buffer_ != nullptr)
        screen_buffer_->append(text);
    else
        std::fwrite(text.data(), 1, text.size(), stdout);
}

void Output::write_file(const std::string& text) {
    if (record_ != nullptr) record_->push_back({true, text});
    // Text still reaches the log while no file is open.
    if (!file_open_) return;
    if (tap_) tap_(Stream::file, text);
    if (file_buffer_ != nullptr)
        file_buffer_->append(text);
    else
        std::fwrite(text.data(), 1, text.size(), file_);
}

void Output::screen(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    write_screen(text);
}

void Output::file(const char* fmt, ...) {
    // Skips formatting when neither a file nor a log would take the text.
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
    // Only flushes; no interrupt is checked here.
    if (screen_buffer_ == nullptr) std::fflush(stdout);
}

// Unmutes and flushes the screen before throwing, so the messages already printed are seen.
void stop(State& st) {
    st.out.set_muted(false);
    st.out.flush();
    throw FatalStop();
}

void fatal(State& st, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = vformat(fmt, args);
    va_end(args);
    // Unmuted before printing, so the message gets past the mute test in write_screen.
    st.out.set_muted(false);
    st.out.screen("%s", text.c_str());
    stop(st);
}

}  // namespace qvx
