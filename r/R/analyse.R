# Any number of biallelic markers: a data frame in, the markers engine run on
# it in memory, its results as data frames.

#' Haplotype frequencies of any number of biallelic markers
#'
#' See the help page `?qvx_analyse`.
#' @noRd
qvx_analyse <- function(data, markers, moi = NULL, lose_minority = FALSE, detection_limit = 0.2,
                        max_clones = 20, clones = NULL, id = NULL, intervals = TRUE) {
  if (!is.data.frame(data)) .stop("'data' must be a data frame with one row per sample")
  if (nrow(data) == 0L) .stop("'data' has no rows")
  if (!is.character(markers) || length(markers) < 1L || anyNA(markers))
    .stop("'markers' must name the marker columns of 'data'")
  if (length(markers) > 8L) .stop("'markers' names ", length(markers), " columns; at most 8 markers are analysed")
  absent <- setdiff(c(markers, clones, id), names(data))
  if (length(absent)) .stop("'data' has no column ", paste0("\"", absent, "\"", collapse = ", "))
  if (is.null(moi)) moi <- if (is.null(clones)) "nbinom" else "known"
  moi <- match.arg(moi, .moi_families)
  if (moi == "known" && is.null(clones)) .stop("moi = \"known\" needs 'clones', the column of clone counts")
  if (!is.logical(lose_minority) || length(lose_minority) != 1L || is.na(lose_minority))
    .stop("'lose_minority' must be TRUE or FALSE")
  if (!is.logical(intervals) || length(intervals) != 1L || is.na(intervals))
    .stop("'intervals' must be TRUE or FALSE")
  .check_scalar(detection_limit, "detection_limit", lower = 0, upper = if (lose_minority) 0.5 else Inf)
  if (lose_minority && detection_limit >= 0.5)
    .stop("'detection_limit' must be below 0.5 when minority clones are lost, not ", format(detection_limit))
  .check_scalar(max_clones, "max_clones", whole = TRUE, lower = 1, upper = 60)

  labels <- if (is.null(id)) seq_len(nrow(data)) else paste0(seq_len(nrow(data)), " (", data[[id]], ")")
  problems <- character()
  codes <- list()
  for (m in markers) {
    cells <- .cells(data[[m]])
    code <- .codon_codes(cells)
    bad <- which(is.na(code))
    problems <- c(problems, sprintf(
      "row %s, column \"%s\": %s is not a marker code (0 wildtype, 1 mixed, 2 mutant; NA, empty or . for missing)",
      labels[bad], m, vapply(cells[bad], .shown, "")))
    codes[[m]] <- ifelse(code == 99L, -1L, code)
  }
  counts <- integer()
  if (!is.null(clones)) {
    cells <- .cells(data[[clones]])
    counts <- .clone_codes(cells)
    bad <- which(is.na(counts))
    problems <- c(problems, sprintf(
      "row %s, column \"%s\": %s is not a number of clones (a whole number from 1; NA, empty or . for missing)",
      labels[bad], clones, vapply(cells[bad], .shown, "")))
    counts <- ifelse(counts == 99L, 0L, counts)
  }
  if (length(problems)) {
    shown <- utils::head(problems, 10L)
    more <- if (length(problems) > 10L) sprintf("\n... and %d more", length(problems) - 10L) else ""
    .stop(paste(shown, collapse = "\n"), more)
  }
  r <- .engine_analyse(codes, markers, as.integer(counts), moi, lose_minority, detection_limit,
                       as.integer(max_clones), intervals)
  if (r$status != 0L) .stop("the markers engine stopped: ", r$message)
  settings <- list(markers = markers, moi = moi, lose_minority = lose_minority,
                   detection_limit = detection_limit, max_clones = as.integer(max_clones),
                   intervals = intervals)
  free <- sum(r$haplotypes$included) - 1L + switch(moi, known = 0L, nbinom = 2L, poisson = 1L, cpoisson = 1L)
  structure(list(
    haplotypes = r$haplotypes,
    moi = r$moi,
    moi_distribution = r$moi_distribution,
    markers = r$markers,
    ld = r$ld,
    derived = r$derived,
    loglik = r$loglik,
    df = as.integer(free),
    nobs = as.integer(r$samples),
    settings = settings,
    version = .engine_version()
  ), class = "qvx_analysis")
}

#' @noRd
print.qvx_analysis <- function(x, ...) {
  cat("Quorvex analysis of ", length(x$settings$markers), " markers (", paste(x$settings$markers, collapse = ", "),
      "), ", x$nobs, " samples, clonality ", x$settings$moi, "\n", sep = "")
  cat("maximum log-likelihood ", format(x$loglik, digits = 10), "\n\n", sep = "")
  h <- x$haplotypes[x$haplotypes$included, c("haplotype", "estimate", "lower", "upper")]
  rownames(h) <- NULL
  print(h, digits = 4)
  if (nrow(x$moi)) {
    cat("\n")
    print(x$moi, digits = 4)
  }
  invisible(x)
}

#' @noRd
logLik.qvx_analysis <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

#' @noRd
coef.qvx_analysis <- function(object, ...) {
  stats::setNames(object$haplotypes$estimate, object$haplotypes$haplotype)
}
