// Fuzz target: the field data file reader. The first three bytes of an input
// choose the run parameters the reader depends on; the rest is written as
// "QVXdatafile.txt" in a private folder and read with read_real_data.
//   byte 0: data type, '1' to '4' (any byte: 1 + (byte - '1') mod 4)
//   byte 1: clonality_known, taken as it is ('y', 'n' or anything else)
//   byte 2: max_clones, 'a' = 1 to 't' = 20 (any byte: 1 + (byte - 'a') mod 20)
// A fatal stop is an ordinary outcome. When the reader returns, the table of
// observations must be consistent with the parameters.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "data/data.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::make_private_folder("quorvex-fuzz-data");
    if (size < 3) return 0;

    auto st = std::make_unique<qvx::State>();
    st->data_type = 1 + static_cast<std::uint8_t>(data[0] - '1') % 4;
    st->clonality_known = static_cast<char>(data[1]);
    st->max_clones = 1 + static_cast<std::uint8_t>(data[2] - 'a') % 20;
    st->options.data_file = fuzz::write_input("QVXdatafile.txt", data + 3, size - 3);

    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    try {
        qvx::read_real_data(*st);
    } catch (const qvx::FatalStop&) {
        return 0;
    }

    // Every accepted record lies in a cell the likelihood can use.
    int total = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 0; n <= 20; ++n) {
                    const int count = st->observed[a][b][c][n];
                    fuzz::require(count >= 0);
                    if (count == 0) continue;
                    total += count;
                    fuzz::require(n >= 1 && n <= st->max_clones);
                    if (st->clonality_known == 'n') fuzz::require(n == 1);
                    if (st->data_type == 1) fuzz::require(b == 0 && c == 0);
                    if (st->data_type == 2) fuzz::require(c == 0);
                    if (st->data_type == 4)
                        fuzz::require(!(c == 0 && (a != 0 || b != 0)) && !(c == 1 && (a == 2 || b == 2)));
                    // A single clone cannot show both alleles at a codon.
                    if (st->clonality_known != 'n' && n == 1) fuzz::require(a != 1 && b != 1 && c != 1);
                }
    fuzz::require(total == st->n_records);
    fuzz::require(st->n_records <= 1500);
    fuzz::require(file.empty());
    return 0;
}
