# The bundled field data (examples/analysis): 150 people, clone counts
# unknown, records 18 and 89 each missing a codon.
example_data <- function() qvx_read(system.file("extdata", "QVXdatafile.txt", package = "quorvex"))

# Settings of examples/analysis.
fit_example <- function(engine, ...) {
  qvx_fit(example_data(), moi = "nbinom", lose_minority = TRUE, detection_limit = 0.2,
          max_clones = 10, engine = engine, ...)
}

haplotype_codes <- c("000", "001", "010", "011", "100", "101", "110", "111")

# People carrying one clone each, `counts` of each haplotype 000..111: every
# codon reads 0 (wildtype) or 2 (mutant).
single_clone_people <- function(counts) {
  h <- rep(haplotype_codes, counts)
  bit <- function(k) ifelse(substr(h, k, k) == "1", 2L, 0L)
  data.frame(codon1 = bit(1), codon2 = bit(2), codon3 = bit(3), clones = 1L)
}
