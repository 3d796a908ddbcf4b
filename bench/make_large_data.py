#!/usr/bin/env python3
"""Writes a fixed 1,500-person data set (QVXdatafile.txt) and a parameter
file (QVXparameters.txt) for timing a large analysis: 20 clones at most,
negative binomial number of clones, minority clones under 20 percent unseen,
CI_precision 2. Usage: make_large_data.py FOLDER. The same files every time.
"""
import os
import random
import sys

PEOPLE = 1500
DETECTION = 0.2
# Haplotype frequencies in the order 000, 001, ..., 111 (codons 1, 2, 3).
FREQ = [0.30, 0.05, 0.10, 0.20, 0.03, 0.12, 0.05, 0.15]
# Clones per person: 1..6, mean about 2.3.
CLONES = [(1, 0.35), (2, 0.30), (3, 0.17), (4, 0.10), (5, 0.05), (6, 0.03)]

PARAMETERS = """3	data_type
4	ML_precision
2	CI_precision
20	max_clones
y	lose_minority_clones
0.2	detection_limit
n	clonality_known
0	distribution_type: negative binomial
n	check_hillclimb
n	check_programme_accuracy
L	simulation_transmission_intensity
150	required_dataset_size
1	required_reps
"""


def code(mutants, clones):
    if mutants == 0:
        return 0
    if mutants == clones:
        return 2
    share = mutants / clones
    if share < DETECTION:
        return 0
    if share > 1.0 - DETECTION:
        return 2
    return 1


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261212)
    lines = []
    for _ in range(PEOPLE):
        n = rng.choices([c for c, _ in CLONES], weights=[w for _, w in CLONES])[0]
        haplotypes = rng.choices(range(8), weights=FREQ, k=n)
        m1 = sum(1 for h in haplotypes if h & 4)
        m2 = sum(1 for h in haplotypes if h & 2)
        m3 = sum(1 for h in haplotypes if h & 1)
        lines.append(f"{code(m1, n)} {code(m2, n)} {code(m3, n)} 99\n")
    with open(os.path.join(folder, "QVXdatafile.txt"), "w") as out:
        out.writelines(lines)
    with open(os.path.join(folder, "QVXparameters.txt"), "w") as out:
        out.write(PARAMETERS)


if __name__ == "__main__":
    main()
