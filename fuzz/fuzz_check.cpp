// Fuzz target: the input check (`quorvex --check`). The input holds the
// parameter file, a line "%%" and the data file, written into a private
// folder; check_inputs reads them as a run would. Whatever the files hold,
// the check ends with status 0 or 1, its last line says which, and it writes
// no file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "check/check.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& folder = fuzz::make_private_folder("quorvex-fuzz-check");
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find("\n%%\n");
    const std::size_t data_start = cut == std::string::npos ? size : cut + 4;
    const std::size_t params_size = cut == std::string::npos ? size : cut + 1;

    qvx::RunOptions options;
    options.folder = folder.string() + "/";
    options.params_file = fuzz::write_input("QVXparameters.txt", data, params_size);
    options.data_file = fuzz::write_input("QVXdatafile.txt", data + data_start, size - data_start);
    options.results_file = (folder / "QVXoutput.txt").string();

    qvx::Output out;
    std::string screen, file;
    out.capture(&screen, &file);
    const int status = qvx::check_inputs(options, out);
    fuzz::require(status == 0 || status == 1);
    fuzz::require(file.empty());
    const std::string verdict = status == 0 ? "a run could start\n" : "a run could not start";
    const std::size_t last = screen.rfind('\n', screen.size() >= 2 ? screen.size() - 2 : 0);
    const std::string last_line = screen.substr(last == std::string::npos ? 0 : last + 1);
    fuzz::require(last_line.rfind(verdict, 0) == 0);
    // Nothing but the two inputs in the folder.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++files;
    }
    fuzz::require(files == 2);
    return 0;
}
