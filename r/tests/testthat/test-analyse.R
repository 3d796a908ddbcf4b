# qvx_analyse held to the exact engine: three markers give the numbers of
# qvx_fit(engine = "exact") on the same data, intervals and derived
# quantities included. The exact engine leaves out a person with a codon
# missing, where qvx_analyse sums over it: the data are the complete rows.
test_that("three markers give the exact engine's estimates and intervals", {
  data <- example_data()
  data <- data[stats::complete.cases(data[1:3]), ]
  names(data)[1:3] <- c("dhfr51", "dhfr59", "dhfr108")
  exact <- qvx_fit(data, moi = "nbinom", max_clones = 10, engine = "exact")
  fit <- qvx_analyse(data, c("dhfr51", "dhfr59", "dhfr108"), moi = "nbinom", max_clones = 10)
  expect_s3_class(fit, "qvx_analysis")
  expect_equal(fit$haplotypes$code, exact$haplotypes$haplotype)
  expect_equal(fit$haplotypes$included, exact$haplotypes$included)
  expect_equal(fit$haplotypes$estimate, exact$haplotypes$estimate, tolerance = 1e-6)
  expect_equal(fit$haplotypes$lower, exact$haplotypes$lower, tolerance = 1e-5)
  expect_equal(fit$haplotypes$upper, exact$haplotypes$upper, tolerance = 1e-5)
  expect_equal(fit$loglik, as.numeric(logLik(exact)), tolerance = 1e-10)
  mean <- function(t) t$estimate[t$parameter == "mean"]
  expect_equal(mean(fit$moi), mean(exact$moi), tolerance = 1e-5)
  expect_equal(fit$derived$quantity, exact$derived$quantity)
  expect_equal(fit$derived$estimate, exact$derived$estimate, tolerance = 1e-6)
  expect_equal(fit$derived$lower, exact$derived$lower, tolerance = 1e-5)
  expect_equal(fit$derived$upper, exact$derived$upper, tolerance = 1e-5)
})

test_that("a cell that is not a marker code names its row, column and value", {
  data <- data.frame(a = c(0, 1, 7), b = c(2, 2, 0))
  expect_error(qvx_analyse(data, c("a", "b")), "row 3, column \"a\": \"7\" is not a marker code", class = "qvx_error")
  expect_error(qvx_analyse(data, c("a", "x")), "no column \"x\"", class = "qvx_error")
})
