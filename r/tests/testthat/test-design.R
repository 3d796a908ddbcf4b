# Study design: simulated people follow the frequencies and the clone
# distribution they were drawn from, and the accuracy summary counts what
# its replicates show.

test_that("simulated blood genotypes follow the codon rule of their clones", {
  cases <- list(
    list(freqs = c(1, 0, 0, 0, 0, 0, 0, 0), moi = "H", codons = c(0L, 0L, 0L)),
    list(freqs = c(0, 0, 0, 0, 0, 0, 0, 1), moi = "L", codons = c(2L, 2L, 2L)),
    # Half 000, half 101, every person two clones or more: codon 2 is always
    # wildtype, codons 1 and 3 agree.
    list(freqs = c(0.5, 0, 0, 0, 0, 0.5, 0, 0), moi = c(0, 0.5, 0.5), codons = NULL))
  for (case in cases) {
    data <- qvx_simulate(200, case$freqs, case$moi, seed = 1)
    expect_equal(nrow(data), 200L)
    expect_true(all(data$clones %in% seq_along(attr(data, "truth")$clone_distribution)))
    if (!is.null(case$codons)) {
      expect_true(all(data$codon1 == case$codons[1] & data$codon2 == case$codons[2] &
                      data$codon3 == case$codons[3]))
    } else {
      expect_true(all(data$codon2 == 0L))
      expect_equal(data$codon1, data$codon3)
      expect_true(all(data$clones >= 2L))
      expect_true(any(data$codon1 == 1L))
    }
  }
})

test_that("the shares of simulated clones approach the frequencies", {
  freqs <- c(0.4, 0.1, 0.05, 0.05, 0.1, 0.1, 0.05, 0.15)
  data <- qvx_simulate(3000, freqs, moi = 1, max_clones = 1, seed = 7)
  code <- paste0(data$codon1 / 2, data$codon2 / 2, data$codon3 / 2)
  share <- as.numeric(table(factor(code, levels = haplotype_codes))) / nrow(data)
  # Three standard errors of a share of 3000.
  expect_true(all(abs(share - freqs) < 3 * sqrt(freqs * (1 - freqs) / 3000)))
  mean_clones <- mean(qvx_simulate(3000, freqs, moi = 2, max_clones = 20, seed = 7)$clones)
  # The zero-truncated Poisson with mean parameter 2 has mean 2 / (1 - exp(-2)).
  expect_equal(mean_clones, 2 / (1 - exp(-2)), tolerance = 0.05)
})

test_that("qvx_accuracy tabulates bias, RMSE and coverage of its replicates", {
  freqs <- c(0.3, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1)
  acc <- qvx_accuracy(150, freqs, moi = "L", replicates = 3, fit_moi = "known", max_clones = 5, seed = 2)
  expect_s3_class(acc, "qvx_accuracy")
  expect_equal(nrow(acc$replicates), 24L)
  s <- acc$summary
  e <- acc$replicates
  expect_equal(s$covered, as.numeric(tapply(e$covered, e$haplotype, sum)))
  expect_equal(s$bias, as.numeric(tapply(e$estimate, e$haplotype, mean)) - freqs)
  expect_true(all(s$coverage_lower <= s$coverage & s$coverage <= s$coverage_upper))
  expect_output(print(acc), "3 data sets of 150 people")
})

test_that("bad design settings are errors", {
  expect_error(qvx_simulate(10, rep(0.1, 8)), "sum to 1")
  expect_error(qvx_simulate(10, c(1, rep(0, 7)), moi = "M"), "\"L\"")
  expect_error(qvx_simulate(10, c(1, rep(0, 7)), moi = rep(0.1, 10), max_clones = 5), "more than max_clones")
})

# Stored from `quorvex design --set people=40 --set replicates=3 --set
# data_type=2 --set frequencies=0.5,0,0.2,0,0.2,0,0.1,0 --set mean=1.5 --set
# dispersal=2 --set max_clones=5 --out d`.
small_design <- function(...) {
  qvx_design(c(0.5, 0, 0.2, 0, 0.2, 0, 0.1, 0), people = 40, replicates = 3, data_type = 2,
             mean = 1.5, dispersal = 2, max_clones = 5, ...)
}

test_that("qvx_design gives the numbers of quorvex design", {
  d <- small_design()
  expect_s3_class(d, "qvx_design")
  s <- d$summary
  f000 <- s[s$quantity == "frequency" & s$item == "000", ]
  expect_equal(f000$mean_estimate, 0.55621521487227044, tolerance = 1e-12)
  expect_equal(f000$rmse, 0.077642475855253662, tolerance = 1e-12)
  expect_equal(f000$lower95, 0.29240177382128663, tolerance = 1e-12)
  m <- s[s$quantity == "mean", ]
  expect_equal(m$mean_estimate, 1.9213391035185186, tolerance = 1e-12)
  expect_equal(m$mean_width, 3.3291963379913803, tolerance = 1e-12)
  expect_equal(d$replicates$max_log_likelihood[3], -123.07376101933568, tolerance = 1e-12)
  expect_equal(d$replicates$rng_state[3], 1889001621)
  expect_output(print(d), "3 replicates fitted")

  binary <- Sys.getenv("QVX_BINARY")
  skip_if(!nzchar(binary), "QVX_BINARY is not set: compared with the stored numbers only")
  prefix <- file.path(tempfile(), "d")
  dir.create(dirname(prefix))
  status <- system2(binary, c("design", "--set", "people=40", "--set", "replicates=3", "--set", "data_type=2",
                              "--set", "frequencies=0.5,0,0.2,0,0.2,0,0.1,0", "--set", "mean=1.5",
                              "--set", "dispersal=2", "--set", "max_clones=5", "--out", prefix), stdout = FALSE)
  expect_equal(status, 0L)
  for (name in c("replicates", "estimates", "summary")) {
    classes <- if (name == "replicates") NA else c(item = "character")
    expected <- utils::read.delim(paste0(prefix, ".", name, ".tsv"), colClasses = classes,
                                  stringsAsFactors = FALSE)
    expect_identical(d[[name]], expected, label = name)
  }
})

test_that("a range of qvx_design is the whole run's replicates, and bad settings are errors", {
  whole <- small_design()
  part <- small_design(range = c(2, 3))
  expect_identical(part$replicates, whole$replicates[2:3, ], ignore_attr = TRUE)
  expect_equal(part$estimates, whole$estimates[whole$estimates$replicate >= 2, ], ignore_attr = TRUE)
  expect_error(small_design(range = c(3, 4)), "'range'")
  expect_error(qvx_design(c(0.5, 0.5, 0, 0, 0, 0, 0, 0), max_clones = 61), "max_clones")
  expect_error(qvx_design(rep(0.1, 8)), "sum to 1")
})
