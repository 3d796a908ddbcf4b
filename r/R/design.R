# Study design: data sets simulated from known frequencies and a known
# distribution of clones per person, and how often the intervals of fits to
# them hold the truth.

.haplotype_codes <- c("000", "001", "010", "011", "100", "101", "110", "111")

# The distributions of clones per person of the engine's accuracy check.
.transmission <- list(L = c(0.6, 0.35, 0.05), H = c(0.1, 0.2, 0.3, 0.2, 0.15, 0.05))

.check_freqs <- function(freqs) {
  if (!is.numeric(freqs) || length(freqs) != 8L || anyNA(freqs) || any(!is.finite(freqs)) || any(freqs < 0))
    .stop("'freqs' must be eight frequencies (haplotypes 000 to 111), none negative")
  if (!is.null(names(freqs))) {
    if (!setequal(names(freqs), .haplotype_codes))
      .stop("the names of 'freqs' must be the haplotype codes 000 to 111")
    freqs <- freqs[.haplotype_codes]
  }
  if (abs(sum(freqs) - 1) > 1e-6) .stop("'freqs' must sum to 1, not ", format(sum(freqs)))
  stats::setNames(freqs / sum(freqs), .haplotype_codes)
}

# Probabilities of 1..k clones per person.
.clone_distribution <- function(moi, dispersal, max_clones) {
  if (is.character(moi)) {
    if (length(moi) != 1L || !moi %in% names(.transmission))
      .stop("'moi' as text must be \"L\" (low) or \"H\" (high transmission)")
    p <- .transmission[[moi]]
  } else if (is.numeric(moi) && length(moi) == 1L) {
    .check_scalar(moi, "moi", lower = 1e-6, upper = 100)
    k <- seq_len(max_clones)
    p <- if (is.null(dispersal)) stats::dpois(k, moi) else stats::dnbinom(k, size = dispersal, mu = moi)
  } else if (is.numeric(moi)) {
    if (anyNA(moi) || any(moi < 0) || sum(moi) <= 0)
      .stop("'moi' as a distribution must give the chance of 1, 2, ... clones, none negative")
    p <- moi
  } else {
    .stop("'moi' must be \"L\", \"H\", a mean number of clones or the chances of 1, 2, ... clones")
  }
  if (length(p) > max_clones) .stop("'moi' gives people more than max_clones = ", max_clones, " clones")
  p / sum(p)
}

#' @noRd
qvx_simulate <- function(n, freqs, moi = "L", dispersal = NULL, max_clones = 20, seed = NULL) {
  .check_scalar(n, "n", whole = TRUE, lower = 1, upper = 1e6)
  .check_scalar(max_clones, "max_clones", whole = TRUE, lower = 1, upper = 60)
  if (!is.null(dispersal)) .check_scalar(dispersal, "dispersal", lower = 1e-6, upper = 1e6)
  freqs <- .check_freqs(freqs)
  p <- .clone_distribution(moi, dispersal, max_clones)
  if (!is.null(seed)) set.seed(seed)
  clones <- sample.int(length(p), n, replace = TRUE, prob = p)
  # Bits of each haplotype: codon 1, 2, 3 mutant.
  bits <- cbind(c(0, 0, 0, 0, 1, 1, 1, 1), c(0, 0, 1, 1, 0, 0, 1, 1), c(0, 1, 0, 1, 0, 1, 0, 1))
  codon <- matrix(0L, n, 3L)
  for (i in seq_len(n)) {
    h <- sample.int(8L, clones[i], replace = TRUE, prob = freqs)
    mutant <- colSums(bits[h, , drop = FALSE])
    codon[i, ] <- ifelse(mutant == 0, 0L, ifelse(mutant == clones[i], 2L, 1L))
  }
  data <- data.frame(codon1 = codon[, 1], codon2 = codon[, 2], codon3 = codon[, 3], clones = clones)
  attr(data, "truth") <- list(freqs = freqs, clone_distribution = p)
  data
}

#' @noRd
qvx_accuracy <- function(n, freqs, moi = "L", replicates = 20, dispersal = NULL,
                         fit_moi = c("known", "cpoisson", "poisson", "nbinom"),
                         max_clones = 20, engine = c("exact", "classic"), seed = NULL, ...) {
  fit_moi <- match.arg(fit_moi)
  engine <- match.arg(engine)
  .check_scalar(replicates, "replicates", whole = TRUE, lower = 1, upper = 1e5)
  freqs <- .check_freqs(freqs)
  if (!is.null(seed)) set.seed(seed)
  rows <- vector("list", replicates)
  for (r in seq_len(replicates)) {
    data <- qvx_simulate(n, freqs, moi, dispersal = dispersal, max_clones = max_clones)
    if (fit_moi != "known") data$clones <- NULL
    fit <- suppressWarnings(qvx_fit(data, moi = fit_moi, max_clones = max_clones, engine = engine, ...))
    h <- fit$haplotypes
    rows[[r]] <- data.frame(replicate = r, haplotype = h$haplotype, truth = unname(freqs[h$haplotype]),
                            estimate = h$estimate, lower = h$lower, upper = h$upper,
                            covered = h$lower <= freqs[h$haplotype] & freqs[h$haplotype] <= h$upper,
                            stringsAsFactors = FALSE)
  }
  each <- do.call(rbind, rows)
  summary <- do.call(rbind, lapply(.haplotype_codes, function(code) {
    e <- each[each$haplotype == code, ]
    covered <- sum(e$covered)
    range <- stats::binom.test(covered, nrow(e))$conf.int
    data.frame(haplotype = code, truth = e$truth[1], mean_estimate = mean(e$estimate),
               bias = mean(e$estimate) - e$truth[1], rmse = sqrt(mean((e$estimate - e$truth[1])^2)),
               covered = covered, replicates = nrow(e), coverage = covered / nrow(e),
               coverage_lower = range[1], coverage_upper = range[2], stringsAsFactors = FALSE)
  }))
  structure(list(replicates = each, summary = summary,
                 settings = list(n = n, moi = moi, dispersal = dispersal, fit_moi = fit_moi,
                                 max_clones = max_clones, engine = engine, replicates = replicates)),
            class = "qvx_accuracy")
}

print.qvx_accuracy <- function(x, digits = 3L, ...) {
  s <- x$settings
  cat(sprintf("Accuracy of the %s engine (%s fit): %d data sets of %d people\n",
              s$engine, s$fit_moi, s$replicates, s$n))
  print(x$summary, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @noRd
qvx_design <- function(freqs, people = 100, replicates = 100,
                       moi = c("nbinom", "poisson", "cpoisson"), mean = 2, dispersal = 1,
                       clonality_known = FALSE, lose_minority = FALSE, detection_limit = 0.1,
                       max_clones = 10, data_type = 3, seed = 3, range = NULL, threads = 1) {
  moi <- match.arg(moi)
  .check_freqs(freqs)
  # The engine takes the frequencies as given (it checks their sum), so that
  # they are the very numbers the command line would read.
  if (!is.null(names(freqs))) freqs <- freqs[.haplotype_codes]
  .check_scalar(people, "people", whole = TRUE, lower = 1, upper = 1e5)
  .check_scalar(replicates, "replicates", whole = TRUE, lower = 1, upper = 1e7)
  .check_scalar(threads, "threads", whole = TRUE, lower = 0, upper = 1024)
  if (is.null(range)) range <- c(1, replicates)
  if (!is.numeric(range) || length(range) != 2L || anyNA(range) || any(range != round(range)) ||
      range[1] < 1 || range[2] < range[1] || range[2] > replicates)
    .stop("'range' must be two whole numbers A <= B within 1 to replicates = ", replicates)
  yes_no <- function(x, name) {
    if (!is.logical(x) || length(x) != 1L || is.na(x)) .stop("'", name, "' must be TRUE or FALSE")
    if (x) "y" else "n"
  }
  number <- function(x) format(x, digits = 17, scientific = FALSE, trim = TRUE)
  settings <- c(people = number(people), replicates = number(replicates), seed = number(seed),
                data_type = number(data_type),
                frequencies = paste(vapply(unname(freqs), number, ""), collapse = ","),
                distribution_type = c(nbinom = "0", poisson = "1", cpoisson = "2")[[moi]],
                mean = number(mean), dispersal = number(dispersal),
                clonality_known = yes_no(clonality_known, "clonality_known"),
                lose_minority_clones = yes_no(lose_minority, "lose_minority"),
                detection_limit = number(detection_limit), max_clones = number(max_clones))
  got <- .engine_design(names(settings), unname(settings), as.integer(range[1]), as.integer(range[2]),
                        as.integer(threads))
  if (got$status != 0) .stop(sub("\n+$", "", got$message))
  table <- function(text) utils::read.delim(text = text, colClasses = c(item = "character"),
                                            stringsAsFactors = FALSE, na.strings = "NA")
  replicates_table <- utils::read.delim(text = got$replicates, stringsAsFactors = FALSE)
  structure(list(replicates = replicates_table, estimates = table(got$estimates), summary = table(got$summary),
                 settings = got$settings),
            class = "qvx_design")
}

print.qvx_design <- function(x, digits = 3L, ...) {
  cat(sprintf("Study design: %d replicates fitted by the exact engine\n", nrow(x$replicates)))
  print(x$summary[, c("quantity", "item", "true_value", "bias", "rmse", "mean_width", "coverage")],
        digits = digits, row.names = FALSE)
  invisible(x)
}
