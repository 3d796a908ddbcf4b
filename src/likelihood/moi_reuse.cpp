// Reuse of the distribution of clones per host. The climbs and interval
// searches ask for the same (mean, dispersal) pairs over and over while the
// frequencies move, and each computation costs a gamma series and dozens of
// pow and log calls per clone number. The computation is a function of the
// inputs compared here, so a kept result is the result; the output it wrote
// (warnings about the truncated tail) is recorded while it runs and written
// again at every reuse, in the same order and to the same streams, so the
// run's output cannot tell a reuse from a computation. A computation that
// stops the run is never kept.
#include <cstring>

#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"

namespace qvx {

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Stops recording however the computation ends.
struct Recording {
    Output& out;
    Recording(Output& o, std::vector<Output::Written>* log) : out(o) { out.record(log); }
    ~Recording() { out.record(nullptr); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
};

}  // namespace

void moi_distribution(const FitContext& fit) {
    LikelihoodReuse& reuse = fit.caches.reuse;
    const int max_clones = fit.params.max_clones;
    if (!reuse.enabled || reuse.moi_capacity == 0 || max_clones < 0 || max_clones > kMaxCloneSlot) {
        NBdistribution(fit);
        return;
    }
    const std::uint64_t mean = bits_of(fit.model.NB_mean);
    const std::uint64_t disp = bits_of(fit.model.NB_disp);
    std::vector<MoiCache::Entry>& entries = reuse.moi_cache.entries;
    for (MoiCache::Entry& kept : entries) {
        if (kept.mean_bits != mean || kept.disp_bits != disp ||
            kept.distribution_type != fit.params.distribution_type || kept.max_clones != max_clones)
            continue;
        kept.last_use = ++reuse.clock;
        ++reuse.moi.hits;
        std::memcpy(fit.model.MOI_freq, kept.moi_freq, sizeof(double) * (max_clones + 1));
        fit.out.replay(kept.output);
        return;
    }
    ++reuse.moi.misses;

    std::vector<Output::Written> output;
    {
        Recording recording(fit.out, &output);
        NBdistribution(fit);
    }
    MoiCache::Entry& slot = slot_to_keep(entries, reuse.moi_capacity);
    slot.mean_bits = mean;
    slot.disp_bits = disp;
    slot.distribution_type = fit.params.distribution_type;
    slot.max_clones = max_clones;
    slot.last_use = ++reuse.clock;
    std::memcpy(slot.moi_freq, fit.model.MOI_freq, sizeof(double) * (max_clones + 1));
    slot.output = std::move(output);
}

}  // namespace qvx
