# qvx_fit held to facts it does not compute: closed forms, limiting cases,
# the two engines against each other, and R's model conventions.

# People with one known clone each: the likelihood is multinomial (with its
# coefficient over the distinct blood genotypes), so each frequency is its
# share of people, and its profile limits solve
# x log p + (n - x) log(1 - p) = maximum - 1.92 (0 at the lower end when no
# one carries it). A single clone is never a minority, so losing minority
# clones changes nothing.
test_that("one clone per person: shares of people and binomial profile limits", {
  counts <- c(30, 10, 0, 5, 8, 0, 2, 15)
  n <- sum(counts)
  data <- single_clone_people(counts)
  share <- counts / n
  profile_limit <- function(x, side) {
    if (x == 0) return(if (side == "lower") 0 else 1 - exp(-1.92 / n))
    top <- x * log(x / n) + (n - x) * log(1 - x / n)
    drop <- function(p) x * log(p) + (n - x) * log(1 - p) - (top - 1.92)
    if (side == "lower") uniroot(drop, c(1e-12, x / n), tol = 1e-14)$root
    else uniroot(drop, c(x / n, 1 - 1e-12), tol = 1e-14)$root
  }
  lower <- vapply(counts, profile_limit, 0, side = "lower")
  upper <- vapply(counts, profile_limit, 0, side = "upper")
  loglik <- lgamma(n + 1) - sum(lgamma(counts + 1)) + sum(ifelse(counts > 0, counts * log(share), 0))
  cases <- list(
    list(engine = "exact", lose_minority = FALSE, tol = 1e-6),
    list(engine = "exact", lose_minority = TRUE, tol = 1e-6),
    list(engine = "classic", lose_minority = FALSE, tol = 2e-3))
  for (case in cases) {
    label <- paste(case$engine, "engine, lose_minority", case$lose_minority)
    # The engine warns that 70 people are few for eight haplotypes.
    fit <- suppressWarnings(qvx_fit(data, moi = "known", max_clones = 4, engine = case$engine,
                                    lose_minority = case$lose_minority))
    expect_equal(fit$haplotypes$estimate, share, tolerance = case$tol, label = label)
    expect_equal(as.numeric(logLik(fit)), loglik, tolerance = case$tol, label = label)
    expect_equal(nrow(fit$moi), 0L, label = label)
    if (case$engine == "exact") {
      # With one clone each, a haplotype's prevalence is its frequency.
      prevalence <- fit$derived[fit$derived$quantity == "prevalence", ]
      expect_equal(prevalence$item, haplotype_codes, label = label)
      expect_equal(prevalence$estimate, share, tolerance = case$tol, label = label)
    }
    if (case$engine == "exact") {
      expect_equal(fit$haplotypes$lower, lower, tolerance = 1e-5, label = label)
      expect_equal(fit$haplotypes$upper, upper, tolerance = 1e-5, label = label)
    }
  }
})

test_that("known clonality skips people with more clones than max_clones or none given", {
  data <- single_clone_people(c(5, 0, 0, 0, 0, 0, 0, 5))
  data$clones[c(2, 7)] <- c(6L, NA)
  fit <- suppressWarnings(qvx_fit(data, moi = "known", max_clones = 5))
  expect_equal(fit$records$status == "used", !seq_len(nrow(data)) %in% c(2, 7))
  expect_equal(nobs(fit), 8L)
  expect_true(all(!is.na(fit$records$reason[c(2, 7)])))
})

families <- list(
  nbinom = list(parameters = c("mean", "dispersal", "mean_clones_per_infected_person"), df = 9L),
  poisson = list(parameters = c("mean", "mean_clones_per_infected_person"), df = 8L),
  cpoisson = list(parameters = c("mean", "mean_clones_per_infected_person"), df = 8L))

# The exact engine maximises to its optimality conditions, the classic one
# climbs with fixed steps: on the same data the exact maximum is at least the
# classic one, and both find the same hill.
for (family in names(families)) {
  test_that(paste("MOI family", family, "with both engines"), {
    exact <- qvx_fit(example_data(), moi = family, max_clones = 10, lose_minority = TRUE)
    classic <- qvx_fit(example_data(), moi = family, max_clones = 10, lose_minority = TRUE,
                       engine = "classic", intervals = FALSE)
    expect_equal(exact$moi$parameter, families[[family]]$parameters)
    expect_equal(attr(logLik(exact), "df"), families[[family]]$df)
    expect_gte(as.numeric(logLik(exact)), as.numeric(logLik(classic)) - 1e-9)
    expect_lt(as.numeric(logLik(exact)) - as.numeric(logLik(classic)), 0.5)
    expect_equal(exact$haplotypes$estimate, classic$haplotypes$estimate, tolerance = 0.05)
    expect_equal(sum(exact$haplotypes$estimate), 1, tolerance = 1e-9)
    expect_equal(exact$moi_distribution$clones, 1:10)
    expect_equal(sum(exact$moi_distribution$freq), 1, tolerance = 1e-9)
    expect_true(all(exact$haplotypes$lower <= exact$haplotypes$estimate &
                    exact$haplotypes$estimate <= exact$haplotypes$upper))
    # Every point the interval search scored lies on or below the maximum.
    expect_true(all(exact$profile$log_likelihood <= as.numeric(logLik(exact)) + 1e-9))
    expect_true(all(classic$profile$parameter %in% character()))
  })
}

test_that("a detection limit of 0 loses no clone", {
  seen <- qvx_fit(example_data(), moi = "poisson", max_clones = 10, intervals = FALSE)
  limit0 <- qvx_fit(example_data(), moi = "poisson", max_clones = 10, intervals = FALSE,
                    lose_minority = TRUE, detection_limit = 0)
  lost <- qvx_fit(example_data(), moi = "poisson", max_clones = 10, intervals = FALSE,
                  lose_minority = TRUE, detection_limit = 0.2)
  expect_equal(as.numeric(logLik(limit0)), as.numeric(logLik(seen)), tolerance = 1e-9)
  expect_equal(coef(limit0), coef(seen), tolerance = 1e-6)
  expect_false(isTRUE(all.equal(as.numeric(logLik(lost)), as.numeric(logLik(seen)))))
})

test_that("intervals = FALSE gives the same estimates without limits", {
  with <- fit_example("exact")
  without <- fit_example("exact", intervals = FALSE)
  expect_equal(without$haplotypes$estimate, with$haplotypes$estimate)
  expect_equal(as.numeric(logLik(without)), as.numeric(logLik(with)))
  expect_true(all(is.na(without$haplotypes$lower) & is.na(without$haplotypes$upper)))
  expect_equal(nrow(without$profile), 0L)
})

test_that("AIC compares the MOI families on one data set", {
  fits <- lapply(names(families), function(f) qvx_fit(example_data(), moi = f, max_clones = 10,
                                                      intervals = FALSE))
  aic <- AIC(fits[[1]], fits[[2]], fits[[3]])
  expect_equal(aic$df, unname(vapply(families, `[[`, 0L, "df")))
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 0)
  expect_equal(aic$AIC, -2 * ll + 2 * aic$df)
})

test_that("coef, confint, as.data.frame and summary agree with the tables", {
  fit <- fit_example("exact")
  expect_equal(names(coef(fit)), c(haplotype_codes, fit$moi$parameter))
  ci <- confint(fit)
  expect_equal(unname(ci[haplotype_codes, 1]), fit$haplotypes$lower)
  expect_equal(unname(ci["mean", ]), unlist(fit$moi[1, c("lower", "upper")], use.names = FALSE))
  expect_equal(confint(fit, "111"), ci["111", , drop = FALSE])
  expect_error(confint(fit, level = 0.9), "95%")
  expect_identical(as.data.frame(fit), fit$haplotypes)
  expect_identical(as.data.frame(fit, what = "records"), fit$records)
  expect_output(print(summary(fit)), "AIC 1291")
  expect_output(print(fit), "148 people used, 2 skipped")
  expect_equal(fit$version, as.character(packageVersion("quorvex")))
  file <- tempfile(fileext = ".pdf")
  pdf(file)
  expect_invisible(plot(fit))
  dev.off()
  expect_gt(file.size(file), 0)
})

# A bad cell is an error naming its row, column and value; nothing is run.
bad_cells <- list(
  list(row = 4L, column = "codon2", value = 3, pattern = 'row 4, column "codon2": "3" is not a codon code'),
  list(row = 2L, column = "codon1", value = "x", pattern = 'row 2, column "codon1": "x" is not a codon code'),
  list(row = 5L, column = "codon3", value = 1.5, pattern = 'row 5, column "codon3": "1.5" is not a codon code'),
  list(row = 3L, column = "clones", value = 0, pattern = 'row 3, column "clones": "0" is not a number of clones'),
  list(row = 6L, column = "clones", value = 2.5, pattern = 'row 6, column "clones": "2.5" is not a number'))
for (case in bad_cells) {
  test_that(sprintf("a bad cell in column %s row %d is an error naming both", case$column, case$row), {
    data <- single_clone_people(c(3, 1, 1, 1, 0, 0, 0, 2))
    if (is.character(case$value)) data[[case$column]] <- as.character(data[[case$column]])
    data[[case$column]][case$row] <- case$value
    expect_error(qvx_fit(data, moi = "known", max_clones = 4), case$pattern, fixed = TRUE,
                 class = "qvx_error")
  })
}

test_that("missing calls in the import's spellings are missing, not errors", {
  data <- single_clone_people(c(3, 1, 1, 1, 0, 0, 0, 2))
  data$codon2 <- as.character(data$codon2)
  data$codon2[1:4] <- c(NA, "", ".", "99")
  fit <- suppressWarnings(qvx_fit(data, moi = "known", max_clones = 4))
  expect_equal(fit$records$codon2[1:4], rep(99L, 4))
  expect_equal(fit$records$status[1:4], rep("skipped", 4))
})

test_that("a run the engine stops is an R error with the engine's message", {
  data <- data.frame(codon1 = NA, codon2 = NA, codon3 = NA)[rep(1, 3), ]
  expect_error(qvx_fit(data, moi = "poisson", max_clones = 5), "engine stopped", class = "qvx_error")
  expect_error(qvx_fit(single_clone_people(c(1, 1, 0, 0, 0, 0, 0, 1)), moi = "known", max_clones = 61),
               "max_clones")
  expect_error(qvx_fit(example_data()[1:3], moi = "known"), "clone counts")
})
