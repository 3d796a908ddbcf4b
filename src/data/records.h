// One line of the field data file as a record: reading its four numbers, and
// the verdict on it under the run's settings (counted or skipped, the codes
// it is counted under, the screen text it draws). Both steps print nothing,
// so the reader, the records table and tests share one verdict.
#pragma once

#include <string>
#include <vector>

#include "state/run_parameters.h"

namespace qvx {

enum class LineParse { Ok, NotFourNumbers, TooLarge };

// Reads four whole numbers as the pattern "%d %d %d %d" does: each may be
// preceded by white space and carry a sign. Only white space may follow the
// fourth number: "2 0 0 2.9" or "2 0 0 2 abc" is not a record (the C library
// would read 2 clones and drop the rest). Unlike the C library, a number that
// does not fit in an int is reported (TooLarge) instead of being converted
// into some other value. `value` is complete only when the result is Ok.
LineParse parse_record(const std::string& line, int (&value)[4]);

// What decides a record's fate.
struct RecordRules {
    int data_type = 3;           // 1..4: which codons the analysis uses
    char clonality_known = 'y';  // 'n': the number of clones may be unknown (99)
    int clone_limit = 20;        // most clones a record may give
};
// The rules of a run: its data type and clonality, and max_clones bounded by
// what the table of observations holds.
RecordRules record_rules(const RunParameters& params);

struct RecordFate {
    bool accepted = false;
    // The four values as the checks leave them: codons the analysis does not
    // use recoded to wildtype (0) when the record is accepted, and a missing
    // codon the analysis does not need recoded even when a later check
    // rejects the record. The reader reports the last record's codes so.
    int codes[4] = {0, 0, 0, 0};
    // Why the record is skipped, as the records table names it: the first
    // check it fails. Null when it is accepted.
    const char* reason = nullptr;
    // The screen text the record draws, in order, one element for each write;
    // a rejected record can draw several warnings. `record` numbers them.
    // The line announcing an accepted record is not among them: the reader
    // prints it only once the record is counted.
    std::vector<std::string> messages;
};
// The verdict on record number `record`, whose four values are `fields`
// (codons 0, 1, 2, or 99 when missing; clones 1..clone_limit, or 99 when
// unknown). data_type must lie in 1..4.
RecordFate record_fate(const int (&fields)[4], long long record, const RecordRules& rules);

}  // namespace qvx
