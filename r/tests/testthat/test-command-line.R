# The package runs the command line's engine: on the bundled example it gives
# the numbers that `quorvex --out` (and `--engine exact --out`) wrote there.
# Stored from the command line; QVX_BINARY, when set, compares whole tables
# with a run of that binary as well.

stored <- list(
  exact = list(
    estimate = c(0.27854085060674927, 0.04092417364372905, 0.064963381862329625, 0.15934018888075527,
                 0.056223141023361976, 0.10931688647204547, 0.029343610724448275, 0.261347766786581),
    lower = c(0.21686653346688464, 0.016753942896680026, 0.034322966253219143, 0.11092778781074397,
              0.02618995261204967, 0.067954203113013173, 0.0097445467896309958, 0.20014315352534284),
    upper = c(0.34488794795423994, 0.079458001845170267, 0.10781267291910797, 0.21660133629153674,
              0.099437347330644105, 0.1611195253947578, 0.063080021631776034, 0.32792093215224699),
    moi_parameters = c("mean", "dispersal", "mean_clones_per_infected_person"),
    moi_estimate = c(1.2575550378855809, 20, 1.78464532877385),
    moi_lower = c(0.82045112158927458, 0.82841383416493719, 1.6045363539385384),
    moi_upper = c(1.5519514005227124, 20, 2.0396324302332727),
    loglik = -636.79292920380226),
  classic = list(
    estimate = c(0.27755844006413866, 0.041451592539015612, 0.065330080891011846, 0.15983080438299005,
                 0.056555587231384832, 0.10999522317122269, 0.029501801300072513, 0.25977647042016377),
    lower = c(0.21142146801760564, 0.016192028335552971, 0.032154649188544895, 0.10801066077444249,
              0.023859388363240475, 0.065309663757913472, 0.0082973816156453935, 0.19483235281512284),
    upper = c(0.34952039232337484, 0.081703136992943667, 0.11188102412788528, 0.21972567867990578,
              0.1035435413829467, 0.15779821411417461, 0.065516382892452638, 0.33495542264311584),
    # The classic engine's last row is the mean number of clones of the
    # distributions at the limits of the mean, not an interval of its own.
    moi_parameters = c("mean", "dispersal", "mean_clones_at_limits_of_mean"),
    moi_estimate = c(1.2060999999999777, 6.0809999999999151, 1.8076382102814916),
    moi_lower = c(0.94227482681272667, 0.5997861328124916, 1.7861293063163908),
    moi_upper = c(1.5793767822265425, 20, 2.021430500300534),
    loglik = -637.10302743682041))

for (engine in names(stored)) {
  test_that(paste("the", engine, "engine gives the command line's numbers on the bundled example"), {
    want <- stored[[engine]]
    fit <- fit_example(engine)
    expect_equal(fit$haplotypes$haplotype, haplotype_codes)
    expect_equal(fit$haplotypes$estimate, want$estimate, tolerance = 1e-12)
    expect_equal(fit$haplotypes$lower, want$lower, tolerance = 1e-12)
    expect_equal(fit$haplotypes$upper, want$upper, tolerance = 1e-12)
    expect_equal(fit$moi$parameter, want$moi_parameters)
    expect_equal(fit$moi$estimate, want$moi_estimate, tolerance = 1e-12)
    expect_equal(fit$moi$lower, want$moi_lower, tolerance = 1e-12)
    expect_equal(fit$moi$upper, want$moi_upper, tolerance = 1e-12)
    expect_equal(as.numeric(logLik(fit)), want$loglik, tolerance = 1e-12)
    expect_equal(fit$records$row[fit$records$status == "skipped"], c(18L, 89L))
  })
}

test_that("every table equals the one the command-line binary writes (QVX_BINARY)", {
  binary <- Sys.getenv("QVX_BINARY")
  skip_if(!nzchar(binary), "QVX_BINARY is not set: compared with the stored numbers only")
  folder <- tempfile("cli")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  file.copy(system.file("extdata", c("QVXparameters.txt", "QVXdatafile.txt"), package = "quorvex"), folder)
  read <- function(prefix, name) read.delim(file.path(folder, paste0(prefix, ".", name, ".tsv")))
  for (engine in c("exact", "classic")) {
    status <- system2(binary, c("--engine", engine, "--out", file.path(folder, engine), folder), stdout = FALSE)
    expect_equal(status, 0L)
    fit <- fit_example(engine)
    hap <- read(engine, "haplotypes")
    expect_equal(fit$haplotypes$estimate, hap$estimate, tolerance = 1e-12)
    expect_equal(fit$haplotypes$lower, hap$lower95, tolerance = 1e-12)
    expect_equal(fit$haplotypes$upper, hap$upper95, tolerance = 1e-12)
    moi <- read(engine, "moi")
    expect_equal(fit$moi$estimate, moi$estimate, tolerance = 1e-12)
    expect_equal(fit$moi$lower, moi$lower95, tolerance = 1e-12)
    expect_equal(fit$moi$upper, moi$upper95, tolerance = 1e-12)
    dist <- read(engine, "moi_distribution")
    expect_equal(fit$moi_distribution$freq, dist$freq, tolerance = 1e-12)
    expect_equal(fit$profile$value, read(engine, "profile")$value, tolerance = 1e-12)
    expect_equal(as.numeric(logLik(fit)), read(engine, "replicates")$max_log_likelihood, tolerance = 1e-12)
    expect_equal(fit$records$status, read(engine, "records")$status)
  }
})
