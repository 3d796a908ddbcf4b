// The parameters a constrained search moves, as NLopt's flat vector: the
// free frequencies, then the mean and the dispersal when they move; the
// others are taken from `base`.
#pragma once

#include <vector>

#include "exact/exact.h"

namespace qvx::exact {

struct Slots {
    Point base;
    std::vector<int> fslots;  // frequencies that move
    bool mean_slot = false;
    bool disp_slot = false;

    int dim() const { return static_cast<int>(fslots.size()) + (mean_slot ? 1 : 0) + (disp_slot ? 1 : 0); }
    Point point(const double* x) const {
        Point p = base;
        int i = 0;
        for (int h : fslots) p.f[h] = x[i++];
        if (mean_slot) p.mean = x[i++];
        if (disp_slot) p.disp = x[i++];
        return p;
    }
    void pack(const Point& p, double* x) const {
        int i = 0;
        for (int h : fslots) x[i++] = p.f[h];
        if (mean_slot) x[i++] = p.mean;
        if (disp_slot) x[i++] = p.disp;
    }
    void pack_gradient(const Gradient& g, double* x) const {
        int i = 0;
        for (int h : fslots) x[i++] = g.f[h];
        if (mean_slot) x[i++] = g.mean;
        if (disp_slot) x[i++] = g.disp;
    }
};

}  // namespace qvx::exact
