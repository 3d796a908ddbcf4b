# Methods of a fit: what R users expect of a model object.

.family_name <- c(known = "known number of clones per person",
                  nbinom = "negative binomial number of clones",
                  poisson = "Poisson number of clones",
                  cpoisson = "conditional Poisson number of clones")

print.qvx_fit <- function(x, digits = 4L, ...) {
  s <- x$settings
  cat(sprintf("Quorvex %s, %s engine\n", x$version, s$engine))
  cat(sprintf("%s%s\n", .family_name[[s$moi]],
              if (s$lose_minority) sprintf("; clones below %g of a person's parasites unseen", s$detection_limit)
              else ""))
  skipped <- sum(x$records$status != "used")
  cat(sprintf("%d people used, %d skipped; log-likelihood %.*f\n", x$nobs, skipped, digits + 2L, x$loglik))
  cat("\nHaplotype frequencies", if (s$intervals) " with 95% profile intervals", ":\n", sep = "")
  h <- x$haplotypes[x$haplotypes$included, c("haplotype", "estimate", "lower", "upper")]
  print(h, digits = digits, row.names = FALSE)
  if (nrow(x$moi)) {
    cat("\nNumber of clones:\n")
    print(x$moi, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

summary.qvx_fit <- function(object, ...) {
  structure(list(fit = object,
                 skipped = object$records[object$records$status != "used", c("row", "reason")],
                 aic = stats::AIC(object)),
            class = "summary.qvx_fit")
}

print.summary.qvx_fit <- function(x, digits = 4L, ...) {
  print(x$fit, digits = digits)
  cat(sprintf("\nAIC %.*f with %d free parameters\n", digits, x$aic, x$fit$df))
  if (nrow(x$skipped)) {
    cat("\nRows skipped:\n")
    print(x$skipped, row.names = FALSE)
  }
  if (nrow(x$fit$moi_distribution)) {
    cat("\nFitted distribution of clones per infected person:\n")
    d <- x$fit$moi_distribution
    # The shares at the limits of the mean exist for the negative binomial.
    d <- d[, vapply(d, function(column) !all(is.na(column)), TRUE), drop = FALSE]
    print(d, digits = digits, row.names = FALSE)
  }
  for (w in x$fit$warnings) cat("Warning: ", w, "\n", sep = "")
  invisible(x)
}

# Estimates with their limits, one row per parameter: the included
# haplotypes by code, then the MOI parameters by name.
.parameters <- function(fit) {
  h <- fit$haplotypes[fit$haplotypes$included, ]
  rbind(data.frame(parameter = h$haplotype, estimate = h$estimate, lower = h$lower, upper = h$upper,
                   stringsAsFactors = FALSE),
        fit$moi[, c("parameter", "estimate", "lower", "upper")])
}

coef.qvx_fit <- function(object, ...) {
  p <- .parameters(object)
  stats::setNames(p$estimate, p$parameter)
}

confint.qvx_fit <- function(object, parm, level = 0.95, ...) {
  if (!isTRUE(all.equal(level, 0.95)))
    .stop("the engine's profile intervals are 95% intervals; 'level' must be 0.95")
  p <- .parameters(object)
  limits <- cbind(p$lower, p$upper)
  dimnames(limits) <- list(p$parameter, c("2.5 %", "97.5 %"))
  if (!missing(parm)) {
    unknown <- if (is.character(parm)) setdiff(parm, p$parameter) else character()
    if (length(unknown)) .stop("no parameter ", paste0("\"", unknown, "\"", collapse = ", "))
    limits <- limits[parm, , drop = FALSE]
  }
  limits
}

logLik.qvx_fit <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")
}

nobs.qvx_fit <- function(object, ...) object$nobs

as.data.frame.qvx_fit <- function(x, row.names = NULL, optional = FALSE,
                                  what = c("haplotypes", "moi", "moi_distribution", "records", "profile"),
                                  ...) {
  what <- match.arg(what)
  out <- x[[what]]
  if (!is.null(row.names)) rownames(out) <- row.names
  out
}

plot.qvx_fit <- function(x, main = "Haplotype frequencies with 95% intervals", ...) {
  h <- x$haplotypes
  at <- seq_len(nrow(h))
  plot(at, ifelse(h$included, h$estimate, NA), ylim = c(0, 1), xlim = c(0.5, nrow(h) + 0.5),
       xaxt = "n", pch = 19, xlab = "haplotype (codons 1-2-3, 1 = mutant)", ylab = "frequency",
       main = main, ...)
  axis(1, at = at, labels = h$haplotype)
  ok <- h$included & !is.na(h$lower) & !is.na(h$upper) & h$upper > h$lower
  if (any(ok))
    arrows(at[ok], h$lower[ok], at[ok], h$upper[ok], angle = 90, code = 3, length = 0.05)
  if (any(!h$included)) points(at[!h$included], rep(0, sum(!h$included)), pch = 4)
  invisible(x)
}
