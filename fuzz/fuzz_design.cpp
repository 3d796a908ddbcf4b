// Fuzz target: the study-design settings (`quorvex design --settings FILE`).
// Each input is read as a settings file. Reading and checking it must end in
// a message or in settings a run can take: then the frequencies are finite,
// not negative and sum to 1, the numbers lie in their ranges, and the
// canonical text reads back as the same settings (two runs with one text
// simulate the same data).
#include <cmath>
#include <cstdint>
#include <string>

#include "design/design.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qvx::design::Settings s;
    if (!qvx::design::parse(s, text, "fuzz.txt").empty()) return 0;
    if (!qvx::design::validate(s).empty()) return 0;
    double sum = 0.0;
    for (double f : s.frequencies) {
        fuzz::require(std::isfinite(f) && f >= 0.0 && f <= 1.0);
        sum += f;
    }
    fuzz::require(std::fabs(sum - 1.0) < 1e-6);
    fuzz::require(s.people >= 1 && s.replicates >= 1);
    fuzz::require(s.max_clones >= 1 && s.max_clones <= 60);
    fuzz::require(std::isfinite(s.mean) && s.mean > 0.0 && std::isfinite(s.dispersal) && s.dispersal > 0.0);
    fuzz::require(s.detection_limit >= 0.0 && s.detection_limit < 1.0);
    const std::string canonical = qvx::design::canonical_text(s);
    qvx::design::Settings again;
    fuzz::require(qvx::design::parse(again, canonical, "canonical").empty());
    fuzz::require(qvx::design::validate(again).empty());
    fuzz::require(qvx::design::canonical_text(again) == canonical);
    return 0;
}
