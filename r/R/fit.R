# Fitting: a data frame in, the engine run on it in a temporary folder, the
# engine's own tables read back as data frames.

.moi_families <- c("known", "nbinom", "poisson", "cpoisson")
# The parameter file's distribution_type of each family with unknown clonality.
.distribution_type <- c(nbinom = 0L, poisson = 1L, cpoisson = 2L)

.qvx_error <- function(message, call = NULL, class = NULL) {
  structure(class = c(class, "qvx_error", "error", "condition"),
            list(message = message, call = call))
}

# An error of class qvx_error, shown with the call of the package's function
# the user called.
.stop <- function(message, ...) {
  calls <- sys.calls()
  called <- vapply(calls, function(call) paste(deparse(call[[1L]]), collapse = ""), "")
  user <- which(grepl("^(quorvex::)?(qvx_|confint)", called))
  stop(.qvx_error(paste0(message, ...), call = if (length(user)) calls[[user[1L]]]))
}

# The lines of the parameter file for one analysis.
.parameter_lines <- function(moi, lose_minority, detection_limit, max_clones,
                             ml_precision, ci_precision) {
  known <- moi == "known"
  c(
    "3\tdata_type: all three codons, eight haplotypes",
    paste0(ml_precision, "\tML_precision"),
    paste0(ci_precision, "\tCI_precision"),
    paste0(max_clones, "\tmax_clones"),
    paste0(if (lose_minority) "y" else "n", "\tlose_minority_clones"),
    paste0(format(detection_limit, digits = 17), "\tdetection_limit"),
    paste0(if (known) "y" else "n", "\tclonality_known"),
    paste0(if (known) 0L else .distribution_type[[moi]], "\tdistribution_type"),
    "n\tcheck_hillclimb",
    "n\tcheck_programme_accuracy",
    "L\tsimulation_transmission_intensity",
    "150\trequired_dataset_size",
    "1\trequired_reps"
  )
}

.check_scalar <- function(value, name, whole = FALSE, lower = -Inf, upper = Inf) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value))
    .stop("'", name, "' must be one finite number")
  if (whole && value != round(value))
    .stop("'", name, "' must be a whole number, not ", format(value))
  if (value < lower || value > upper)
    .stop("'", name, "' must lie in [", lower, ", ", upper, "], not ", format(value))
  invisible(value)
}

#' Estimate haplotype frequencies and the multiplicity of infection
#'
#' See the help page `?qvx_fit`.
#' @noRd
qvx_fit <- function(data, moi = c("known", "nbinom", "poisson", "cpoisson"),
                    lose_minority = FALSE, detection_limit = 0.2, max_clones = 20,
                    engine = c("exact", "classic"), intervals = TRUE,
                    ml_precision = 4, ci_precision = 2, seed = 3) {
  moi <- match.arg(moi)
  engine <- match.arg(engine)
  if (!is.logical(lose_minority) || length(lose_minority) != 1L || is.na(lose_minority))
    .stop("'lose_minority' must be TRUE or FALSE")
  if (!is.logical(intervals) || length(intervals) != 1L || is.na(intervals))
    .stop("'intervals' must be TRUE or FALSE")
  .check_scalar(detection_limit, "detection_limit", lower = 0, upper = if (lose_minority) 0.5 else Inf)
  if (lose_minority && detection_limit >= 0.5)
    .stop("'detection_limit' must be below 0.5 when minority clones are lost, not ", format(detection_limit))
  .check_scalar(max_clones, "max_clones", whole = TRUE, lower = 1,
                upper = if (engine == "exact") 60 else 20)
  .check_scalar(ml_precision, "ml_precision", whole = TRUE, lower = 1, upper = 12)
  .check_scalar(ci_precision, "ci_precision", whole = TRUE, lower = 1, upper = 12)
  .check_scalar(seed, "seed", whole = TRUE, lower = 0, upper = 4294967295)

  people <- .people(data, need_clones = moi == "known")
  settings <- list(moi = moi, lose_minority = lose_minority, detection_limit = detection_limit,
                   max_clones = as.integer(max_clones), engine = engine, intervals = intervals,
                   ml_precision = as.integer(ml_precision), ci_precision = as.integer(ci_precision),
                   seed = seed)

  folder <- tempfile("quorvex")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  writeLines(.parameter_lines(moi, lose_minority, detection_limit, max_clones,
                              ml_precision, ci_precision),
             file.path(folder, "QVXparameters.txt"))
  .write_data_file(people, file.path(folder, "QVXdatafile.txt"))

  prefix <- file.path(folder, "fit")
  run <- .engine_run(folder, engine, prefix, intervals, seed)
  if (run$status != 0L) {
    .stop("the ", engine, " engine stopped: ", .last_message(run$screen))
  }
  fit <- .collect(prefix, run, settings)
  for (w in fit$warnings) warning(w, call. = FALSE)
  fit
}

# The message of a stop: the last lines of the screen that are not empty.
.last_message <- function(screen) {
  lines <- strsplit(screen, "\n", fixed = TRUE)[[1]]
  lines <- trimws(lines[nzchar(trimws(lines))])
  if (!length(lines)) return("no message")
  paste(utils::tail(lines, 2L), collapse = " ")
}

# Engine warnings worth an R warning: what the screen marks WARNING, less the
# per-record lines (their reasons are in the records table).
.engine_warnings <- function(screen) {
  lines <- strsplit(screen, "\n", fixed = TRUE)[[1]]
  w <- trimws(lines[grepl("^\\s*WARNING", lines)])
  w <- w[!grepl("record [0-9]+", w)]
  unique(sub("^WARNING\\s*", "", w))
}

.read_table <- function(prefix, name) {
  path <- paste0(prefix, ".", name, ".tsv")
  if (!file.exists(path)) return(NULL)
  t <- utils::read.delim(path, colClasses = "character", na.strings = character())
  codes <- names(t) %in% c("haplotype", "parameter", "quantity", "item", "engine", "status", "reason", "at_bound")
  t[!codes] <- lapply(t[!codes], function(x) utils::type.convert(x, as.is = TRUE, na.strings = "NA"))
  t[codes] <- lapply(t[codes], function(x) ifelse(x == "NA", NA_character_, x))
  t
}

# The fit from the tables of a completed run. Another engine writing the same
# tables (one replicate) is read the same way: .engine_run and this are the
# two steps a new kind of fit reuses.
.collect <- function(prefix, run, settings) {
  hap <- .read_table(prefix, "haplotypes")
  moi <- .read_table(prefix, "moi")
  dist <- .read_table(prefix, "moi_distribution")
  reps <- .read_table(prefix, "replicates")
  prof <- .read_table(prefix, "profile")
  recs <- .read_table(prefix, "records")
  derived <- .read_table(prefix, "derived")

  haplotypes <- data.frame(haplotype = hap$haplotype, included = hap$included == 1L,
                           estimate = hap$estimate, lower = hap$lower95, upper = hap$upper95,
                           stringsAsFactors = FALSE)
  moi_table <- if (is.null(moi)) {
    data.frame(parameter = character(), estimate = numeric(), lower = numeric(), upper = numeric())
  } else {
    data.frame(parameter = moi$parameter, estimate = moi$estimate, lower = moi$lower95,
               upper = moi$upper95, stringsAsFactors = FALSE)
  }
  moi_distribution <- if (is.null(dist)) {
    data.frame(clones = integer(), freq = numeric(), freq_at_lower_limit = numeric(),
               freq_at_upper_limit = numeric())
  } else {
    dist[, c("clones", "freq", "freq_at_lower_limit", "freq_at_upper_limit")]
  }
  # Each line of the data file is the row of the data frame with that number.
  records <- data.frame(row = recs$line, recs[, c("codon1", "codon2", "codon3", "clones")],
                        status = recs$status, reason = recs$reason,
                        recs[, c("code1", "code2", "code3", "clones_used")], stringsAsFactors = FALSE)
  profile <- if (is.null(prof)) {
    data.frame(parameter = character(), value = numeric(), log_likelihood = numeric())
  } else {
    prof[, c("parameter", "value", "log_likelihood")]
  }
  rownames(profile) <- NULL
  derived <- if (is.null(derived)) {
    data.frame(quantity = character(), item = character(), estimate = numeric(), lower = numeric(),
               upper = numeric(), at_bound = character())
  } else {
    data.frame(quantity = derived$quantity, item = as.character(derived$item), estimate = derived$estimate,
               lower = derived$lower95, upper = derived$upper95, at_bound = derived$at_bound,
               stringsAsFactors = FALSE)
  }

  n_used <- sum(records$status == "used")
  free <- sum(haplotypes$included) - 1L +
    switch(settings$moi, known = 0L, nbinom = 2L, poisson = 1L, cpoisson = 1L)
  structure(list(
    haplotypes = haplotypes,
    moi = moi_table,
    moi_distribution = moi_distribution,
    records = records,
    profile = profile,
    derived = derived,
    loglik = reps$max_log_likelihood[1L],
    df = as.integer(free),
    nobs = as.integer(n_used),
    settings = settings,
    version = .engine_version(),
    warnings = .engine_warnings(run$screen),
    output = list(screen = run$screen, results = run$results)
  ), class = "qvx_fit")
}
