// The shared text reader: line ends, the long-line limit and byte-order
// marks, as every input reader relies on them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "state/text_input.h"

namespace qvx {
namespace {

struct Read {
    std::vector<std::string> lines;
    std::vector<LineRead> kinds;
    bool lone_cr = false;
    std::string seen;  // every byte passed on
    bool mark = false;
};

// Writes the bytes to a temporary file, checks for a byte-order mark before any line is read, then
// calls read_text_line until it returns End, so a leading mark never shows up as line text.
Read read_all(const std::string& bytes, LineEnds ends) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    Read r;
    r.mark = skip_byte_order_mark(fp).utf8_mark();
    LineNotes notes;
    std::string line;
    // Each line is stored with the result that came with it, so TooLong lines are kept and checked
    // too; End stores nothing.
    for (LineRead got;
         (got = read_text_line(
              fp, line, ends, [&](int c) { r.seen += static_cast<char>(c); }, &notes)) != LineRead::End;) {
        r.lines.push_back(line);
        r.kinds.push_back(got);
    }
    r.lone_cr = notes.lone_carriage_return;
    std::fclose(fp);
    return r;
}

TEST(TextInput, LineEndsOfEachKind) {
    struct Row {
        const char* what;
        std::string bytes;
        LineEnds ends;
        std::vector<std::string> lines;
        bool lone_cr;
    };
    // Under any, LF, CR LF and a lone CR each end a line and are dropped; three ends give three
    // blank lines and no empty fourth. Under newline_kept, only LF ends a line and it stays in the
    // text.
    const Row rows[] = {
        {"LF, CR LF and lone CR", "a\nb\r\nc\rd", LineEnds::any, {"a", "b", "c", "d"}, true},
        {"blank lines kept, no line after the last end", "\n\r\n\n", LineEnds::any, {"", "", ""}, false},
        {"CR at the very end", "a\r", LineEnds::any, {"a"}, true},
        {"empty file", "", LineEnds::any, {}, false},
        {"only LF ends a line and stays in it",
         "a\r\nb\rc\nd",
         LineEnds::newline_kept,
         {"a\r\n", "b\rc\n", "d"},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Read r = read_all(row.bytes, row.ends);
        EXPECT_EQ(r.lines, row.lines);
        EXPECT_EQ(r.lone_cr, row.lone_cr);
        EXPECT_EQ(r.seen, row.bytes) << "every byte, line ends included, is passed on once";
    }
}

TEST(TextInput, LongLineKeepsItsStartAndDoesNotSpill) {
    for (LineEnds ends : {LineEnds::any, LineEnds::newline_kept}) {
        // Under newline_kept the kept LF counts toward the line's length, so the text is one byte
        // shorter and text plus newline lands exactly on kMaxLineLength.
        const std::string at_limit(kMaxLineLength - (ends == LineEnds::newline_kept ? 1 : 0), 'x');
        // The middle line is five bytes over the limit, so it must come back cut to its first
        // kMaxLineLength bytes. Its leftover bytes must not form a line of their own, which is why
        // the third line read is still z.
        const Read r = read_all(at_limit + "\n" + std::string(kMaxLineLength + 5, 'y') + "\nz\n", ends);
        ASSERT_EQ(r.lines.size(), 3u);
        EXPECT_EQ(r.kinds[0], LineRead::Ok);
        EXPECT_EQ(r.kinds[1], LineRead::TooLong);
        EXPECT_EQ(r.lines[1].size(), kMaxLineLength);
        EXPECT_EQ(r.lines[1].find_first_not_of('y'), std::string::npos);
        EXPECT_EQ(r.kinds[2], LineRead::Ok);
        // Only the first byte is compared because under newline_kept the line also holds its LF.
        EXPECT_EQ(r.lines[2].substr(0, 1), "z");
    }
}

TEST(TextInput, ByteOrderMarks) {
    const Read marked = read_all(
        "\xEF\xBB\xBF"
        "a\n",
        LineEnds::any);
    EXPECT_TRUE(marked.mark);
    EXPECT_EQ(marked.lines, std::vector<std::string>{"a"});
    // Only two of the three mark bytes, so the reader must go back to offset 0 and keep them in
    // the first line.
    const Read plain = read_all(
        "\xEF\xBB"
        "a\n",
        LineEnds::any);
    EXPECT_FALSE(plain.mark);
    EXPECT_EQ(plain.lines, std::vector<std::string>{"\xEF\xBB"
                                                    "a"})
        << "not a mark: stepped back to the start";

    std::string text =
        "\xEF\xBB\xBF"
        "x,y";
    EXPECT_TRUE(strip_byte_order_mark(text));
    EXPECT_EQ(text, "x,y");
    // A second call finds no mark and reports false, so a mark is stripped only once.
    EXPECT_FALSE(strip_byte_order_mark(text));
    EXPECT_TRUE(
        starts_utf16("\xFF\xFE"
                     "a"));
    EXPECT_TRUE(
        starts_utf16("\xFE\xFF"
                     "a"));
    EXPECT_FALSE(starts_utf16("a\xFF\xFE"));

    // Two bytes read with the first one 'a'; the test expects a zero byte to be reported without
    // it counting as a UTF-16 mark.
    FileHead head;
    head.got = 2;
    head.bytes[0] = 'a';
    EXPECT_TRUE(head.zero_byte());
    EXPECT_FALSE(head.utf16_mark());
}

}  // namespace
}  // namespace qvx
