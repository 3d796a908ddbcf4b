// The eight haplotypes of the three dhfr codons, each codon wildtype (0) or
// mutant (1). A haplotype is named by its flat index i*4 + j*2 + k, codon 1
// (i) the most significant: the order in which every table of the program
// lists them and every sum over them is taken.
#pragma once

namespace qvx {

class Haplotype {
public:
    static constexpr int kCount = 8;

    constexpr explicit Haplotype(int index) : index_(index) {}
    constexpr Haplotype(int i, int j, int k) : index_(i * 4 + j * 2 + k) {}

    constexpr int index() const { return index_; }
    // Allele at codon 1, 2 or 3: 0 wildtype, 1 mutant.
    constexpr int codon(int c) const { return (index_ >> (3 - c)) & 1; }
    constexpr int i() const { return codon(1); }
    constexpr int j() const { return codon(2); }
    constexpr int k() const { return codon(3); }

    constexpr bool operator==(const Haplotype&) const = default;

private:
    int index_;
};

// Calls fn(h) for the eight haplotypes in flat order.
template <typename Fn>
constexpr void for_each_haplotype(Fn&& fn) {
    for (int h = 0; h < Haplotype::kCount; ++h) fn(Haplotype(h));
}

// The entry of a table indexed [codon 1][codon 2][codon 3] for haplotype h.
template <typename T>
constexpr T& at(T (&table)[2][2][2], Haplotype h) {
    return table[h.i()][h.j()][h.k()];
}
template <typename T>
constexpr const T& at(const T (&table)[2][2][2], Haplotype h) {
    return table[h.i()][h.j()][h.k()];
}

}  // namespace qvx
