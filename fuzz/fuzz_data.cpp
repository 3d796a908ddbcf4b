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
    st->setup().data_type = 1 + static_cast<std::uint8_t>(data[0] - '1') % 4;
    st->setup().clonality_known = static_cast<char>(data[1]);
    st->setup().max_clones = 1 + static_cast<std::uint8_t>(data[2] - 'a') % 20;
    st->setup().options.data_file = fuzz::write_input("QVXdatafile.txt", data + 3, size - 3);

    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    try {
        qvx::read_real_data(st->data_stage());
    } catch (const qvx::FatalStop&) {
        return 0;
    }

    fuzz::require_observations_usable(*st);
    fuzz::require(st->obs.n_records >= 1 && st->obs.n_records <= 1500);
    fuzz::require(file.empty());
    return 0;
}
