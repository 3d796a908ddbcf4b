// Reading text input: the one place that says how lines end, how long a line
// may be, and what a byte-order mark at the start of a file means. The
// parameter file, the data file, `--check` and the spreadsheet import all
// read through it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qvx {

// Longest line a reader keeps. Longer lines are read to their end, so their
// rest never spills into the next line, but only this many bytes are kept:
// one line can never take all the memory.
inline constexpr std::size_t kMaxLineLength = 65536;

// The first bytes of a file, as read by `skip_byte_order_mark`.
struct FileHead {
    unsigned char bytes[3] = {0, 0, 0};
    std::size_t got = 0;      // how many of them the file had
    bool read_error = false;  // the read failed (errno as it left it in `error_number`)
    int error_number = 0;
    // A UTF-8 byte-order mark, which some editors write; readers step over it.
    bool utf8_mark() const { return got == 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF; }
    // A UTF-16 mark (either byte order), or a zero byte among the first two:
    // not plain text.
    bool utf16_mark() const {
        return got >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
    }
    bool zero_byte() const { return got >= 1 && (bytes[0] == 0 || (got >= 2 && bytes[1] == 0)); }
};

// Reads the first three bytes of `fp`, which must be at its start, and steps
// back to the start unless they are a UTF-8 byte-order mark (stepping back
// clears the stream's error and end indicators; a failed read is kept in
// `read_error`).
FileHead skip_byte_order_mark(std::FILE* fp);

// Whole-text forms, for readers that take a file at once: removes a UTF-8
// byte-order mark from the start of `text` (returns whether there was one),
// and whether `text` starts with a UTF-16 mark.
bool strip_byte_order_mark(std::string& text);
bool starts_utf16(const std::string& text);

// How a reader's lines end.
enum class LineEnds {
    // LF, CR LF and a lone CR each end a line; the end is not kept.
    any,
    // Only LF ends a line and is kept as its last byte; a CR is an ordinary
    // byte of the line.
    newline_kept,
};

enum class LineRead { End, Ok, TooLong };

// What one line read saw besides its bytes.
struct LineNotes {
    bool lone_carriage_return = false;  // a CR not followed by LF ended it (LineEnds::any)
};

// Reads one line of `fp` into `line`, its first kMaxLineLength bytes kept.
// Every byte read is passed to `seen(int)` (a digest, say), the line end
// included. End: nothing at all was read (end of file or a read error); a
// last line without a line end counts as a line. TooLong: the line had more
// than kMaxLineLength bytes (with LineEnds::newline_kept, its LF counted).
template <class Seen>
LineRead read_text_line(std::FILE* fp, std::string& line, LineEnds ends, Seen&& seen, LineNotes* notes = nullptr) {
    line.clear();
    std::size_t length = 0;
    bool any = false;
    int ch;
    while ((ch = std::getc(fp)) != EOF) {
        seen(ch);
        any = true;
        if (ends == LineEnds::newline_kept) {
            if (++length <= kMaxLineLength) line.push_back(static_cast<char>(ch));
            if (ch == '\n') break;
            continue;
        }
        if (ch == '\n') break;
        if (ch == '\r') {
            const int next = std::getc(fp);
            if (next == '\n') {
                seen(next);
            } else {
                if (notes != nullptr) notes->lone_carriage_return = true;
                if (next != EOF) std::ungetc(next, fp);
            }
            break;
        }
        if (++length <= kMaxLineLength) line.push_back(static_cast<char>(ch));
    }
    if (!any) return LineRead::End;
    return length > kMaxLineLength ? LineRead::TooLong : LineRead::Ok;
}

inline LineRead read_text_line(std::FILE* fp, std::string& line, LineEnds ends, LineNotes* notes = nullptr) {
    return read_text_line(
        fp, line, ends, [](int) {}, notes);
}

// The first `count` bytes of a line, for a message; non-printing bytes as '?'.
std::string printable_start(const std::string& line, std::size_t count);

}  // namespace qvx
