/*
 * Detects and skips byte-order marks, at the head of a stream or of a whole text, and makes the
 * start of a line printable for messages.
 */
#include "state/text_input.h"

#include <cerrno>

namespace qvx {

FileHead skip_byte_order_mark(std::FILE* fp) {
    FileHead head;
    errno = 0;
    head.got = std::fread(head.bytes, 1, 3, fp);
    head.read_error = std::ferror(fp) != 0;
    head.error_number = errno;
    // rewind returns to byte 0 and clears the error and end indicators, which is why read_error is
    // captured first.
    if (!head.utf8_mark()) std::rewind(fp);
    return head;
}

bool strip_byte_order_mark(std::string& text) {
    // rfind from position 0 matches only a prefix.
    if (text.rfind("\xEF\xBB\xBF", 0) != 0) return false;
    text.erase(0, 3);
    return true;
}

bool starts_utf16(const std::string& text) { return text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0; }

std::string printable_start(const std::string& line, std::size_t count) {
    std::string shown = line.substr(0, count);
    // Every byte outside 32..126, tabs and UTF-8 bytes included, becomes '?'.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    return shown;
}

}  // namespace qvx
