# Data in: a data frame of people (three codon columns and an optional
# column of clone counts) checked cell by cell with the rules of the
# spreadsheet import, and the data files and sheets qvx_read reads.

.missing_calls <- c("", "NA", ".")

# The cells of one column as text, as a sheet would hold them.
.cells <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  if (is.numeric(x)) {
    out <- ifelse(is.na(x), "NA", format(x, scientific = FALSE, trim = TRUE, digits = 15))
  } else if (is.logical(x) && all(is.na(x))) {
    out <- rep("NA", length(x))
  } else {
    out <- as.character(x)
    out[is.na(out)] <- "NA"
  }
  out
}

# Codes of one codon column: 0, 1, 2, or 99 for a missing call; NA where the
# cell is not a codon call.
.codon_codes <- function(cells) {
  code <- rep(NA_integer_, length(cells))
  code[cells %in% c("0", "1", "2")] <- as.integer(cells[cells %in% c("0", "1", "2")])
  code[cells %in% c(.missing_calls, "99")] <- 99L
  code
}

# Clone counts: a whole number from 1 (99 meaning unknown) or 99 for a
# missing cell; NA where the cell is not a number of clones.
.clone_codes <- function(cells) {
  code <- rep(NA_integer_, length(cells))
  whole <- grepl("^[0-9]{1,9}$", cells)
  value <- suppressWarnings(as.integer(cells[whole]))
  code[whole] <- ifelse(value >= 1L, value, NA_integer_)
  code[cells %in% .missing_calls] <- 99L
  code
}

.shown <- function(cell) {
  if (nchar(cell) > 40L) cell <- paste0(substr(cell, 1L, 40L), "...")
  paste0("\"", cell, "\"")
}

# Which columns of a data frame hold the codons and the clone counts.
.columns <- function(data) {
  lower <- tolower(names(data))
  codons <- match(c("codon1", "codon2", "codon3"), lower)
  clones <- match(c("clones", "moi"), lower)
  clones <- clones[!is.na(clones)][1L]
  if (anyNA(codons)) {
    other <- setdiff(seq_along(data), c(clones, which(lower %in% c("id", "sample", "line", "row"))))
    if (length(other) < 3L)
      .stop("the data has no three codon columns: name them codon1, codon2, codon3 ",
            "or put them first")
    codons <- other[1:3]
  }
  list(codons = codons, clones = clones)
}

# People of a data frame as the data file codes them (99 missing), checked
# cell by cell; an error names every bad cell (the first few) by row,
# column and value.
.people <- function(data, need_clones = FALSE, where = "row", labels = seq_len(nrow(data)), prefix = "",
                    columns = NULL) {
  if (!is.data.frame(data)) .stop("'data' must be a data frame with one row per person")
  if (nrow(data) == 0L) .stop("'data' has no rows")
  if (is.null(columns)) columns <- .columns(data)
  out <- data.frame(codon1 = integer(nrow(data)))
  problems <- character()
  for (k in 1:3) {
    column <- columns$codons[k]
    cells <- .cells(data[[column]])
    codes <- .codon_codes(cells)
    bad <- which(is.na(codes))
    problems <- c(problems, sprintf(
      "%s %d, column \"%s\": %s is not a codon code (0 wildtype, 1 mixed, 2 mutant; NA, empty or . for missing)",
      where, labels[bad], names(data)[column], vapply(cells[bad], .shown, "")))
    out[[paste0("codon", k)]] <- codes
  }
  if (!is.na(columns$clones)) {
    cells <- .cells(data[[columns$clones]])
    codes <- .clone_codes(cells)
    bad <- which(is.na(codes))
    problems <- c(problems, sprintf(
      "%s %d, column \"%s\": %s is not a number of clones (a whole number from 1; NA, empty or . for missing)",
      where, labels[bad], names(data)[columns$clones], vapply(cells[bad], .shown, "")))
    out$clones <- codes
  } else {
    if (need_clones)
      .stop("moi = \"known\" needs a column of clone counts named clones or moi")
    out$clones <- rep(99L, nrow(data))
  }
  if (length(problems)) {
    problems <- problems[order(as.integer(sub("^[a-z]+ ([0-9]+).*", "\\1", problems)))]
    shown <- paste0(prefix, utils::head(problems, 10L))
    more <- if (length(problems) > 10L) sprintf("\n... and %d more", length(problems) - 10L) else ""
    .stop(paste(shown, collapse = "\n"), more)
  }
  out
}

.write_data_file <- function(people, path) {
  writeLines(sprintf("%d %d %d %d", people$codon1, people$codon2, people$codon3, people$clones), path)
}

# People as a data frame users read: codes 0, 1, 2 and NA for missing.
.as_people_frame <- function(codes) {
  out <- codes
  for (name in c("codon1", "codon2", "codon3", "clones")) out[[name]][out[[name]] == 99L] <- NA_integer_
  out
}

#' @noRd
qvx_read <- function(path, codons = NULL, clones = NULL, id = NULL, sheet = 1) {
  if (!is.character(path) || length(path) != 1L) .stop("'path' must be one file name")
  if (!file.exists(path)) .stop("cannot open ", path, ": no such file")
  if (dir.exists(path)) .stop("cannot read ", path, ": it is a folder")
  ext <- tolower(tools::file_ext(path))
  if (ext %in% c("xlsx", "xls")) return(.read_excel(path, codons, clones, id, sheet))
  if (!ext %in% c("csv", "tsv", "tab") && .looks_like_data_file(path) &&
      is.null(codons) && is.null(clones) && is.null(id))
    return(.read_data_file(path))
  .read_sheet(path, codons, clones, id)
}

.record_pattern <- "^[ \t]*[0-9]+[ \t]+[0-9]+[ \t]+[0-9]+[ \t]+[0-9]+[ \t]*$"

.looks_like_data_file <- function(path) {
  lines <- readLines(path, n = 50L, warn = FALSE)
  lines <- lines[nzchar(trimws(lines))]
  length(lines) > 0L && grepl(.record_pattern, sub("^\ufeff", "", lines[1L]))
}

# A data file: four whole numbers per line (99 missing). A line that is not
# a record, or a code the data file does not use, is an error naming the
# line and its text.
.read_data_file <- function(path) {
  lines <- readLines(path, warn = FALSE)
  if (length(lines)) lines[1L] <- sub("^\ufeff", "", lines[1L])
  lines <- sub("\r$", "", lines)
  keep <- nzchar(trimws(lines))
  number <- seq_along(lines)[keep]
  text <- lines[keep]
  bad <- !grepl(.record_pattern, text)
  if (any(bad))
    .stop(paste(sprintf("%s line %d: %s is not four whole numbers (codon1 codon2 codon3 clones)",
                        path, number[bad], vapply(text[bad], .shown, "")), collapse = "\n"))
  fields <- do.call(rbind, strsplit(trimws(text), "[ \t]+"))
  frame <- data.frame(codon1 = fields[, 1], codon2 = fields[, 2], codon3 = fields[, 3],
                      clones = fields[, 4], stringsAsFactors = FALSE)
  codes <- .people(frame, where = "line", labels = number, prefix = paste0(path, " "))
  codes$line <- number
  .as_people_frame(codes)
}

# The header of a delimited sheet, split on the separator the header uses
# most (as the import does).
.sheet_header <- function(path) {
  first <- readLines(path, n = 1L, warn = FALSE)
  first <- sub("\r$", "", sub("^\ufeff", "", first))
  counts <- vapply(c(",", ";", "\t"), function(s) lengths(regmatches(first, gregexpr(s, first, fixed = TRUE))), 0L)
  sep <- names(counts)[which.max(counts)]
  gsub("^\"|\"$", "", strsplit(first, sep, fixed = TRUE)[[1]])
}

# Default columns of a sheet: codon1..codon3 and clones or moi where the
# header names them, else the first three columns and no clone counts.
.default_columns <- function(header, codons, clones) {
  lower <- tolower(header)
  if (is.null(codons)) {
    codons <- if (all(c("codon1", "codon2", "codon3") %in% lower)) c("codon1", "codon2", "codon3")
              else c("1", "2", "3")
  }
  if (is.null(clones)) {
    found <- header[lower %in% c("clones", "moi")]
    clones <- if (length(found)) found[1L] else ""
  }
  list(codons = as.character(codons), clones = as.character(clones))
}

# A comma, semicolon or tab separated sheet, read by the engine's own import.
.read_sheet <- function(path, codons, clones, id) {
  columns <- .default_columns(.sheet_header(path), codons, clones)
  if (length(columns$codons) != 3L) .stop("'codons' must name three columns")
  folder <- tempfile("quorvex")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  result <- .engine_import(path, columns$codons, columns$clones, if (is.null(id)) "" else as.character(id),
                           folder)
  if (result$status != 0L) {
    lines <- strsplit(result$screen, "\n", fixed = TRUE)[[1]]
    lines <- sub("^import: ", "", lines[nzchar(lines)])
    .stop(paste(lines, collapse = "\n"))
  }
  data <- utils::read.table(file.path(folder, "QVXdatafile.txt"),
                            col.names = c("codon1", "codon2", "codon3", "clones"))
  samples <- utils::read.delim(file.path(folder, "QVXsamples.tsv"), colClasses = "character",
                               na.strings = character())
  out <- .as_people_frame(data)
  if (!is.null(id)) out$sample <- samples$sample
  out$line <- as.integer(samples$sheet_line)
  out
}

# An Excel sheet (readxl), every cell read as text and checked like a data
# frame; an error names the sheet row (the header is row 1).
.read_excel <- function(path, codons, clones, id, sheet) {
  if (!requireNamespace("readxl", quietly = TRUE))
    .stop("reading ", path, " needs the package readxl (Debian: r-cran-readxl)")
  cells <- readxl::read_excel(path, sheet = sheet, col_types = "text", .name_repair = "minimal")
  cells <- as.data.frame(cells, stringsAsFactors = FALSE)
  header <- names(cells)
  columns <- .default_columns(header, codons, clones)
  pick <- function(spec) {
    if (grepl("^[0-9]+$", spec)) {
      at <- as.integer(spec)
      if (at < 1L || at > length(header))
        .stop(path, ": there is no column ", spec, "; the header has ", length(header), " columns")
      return(at)
    }
    at <- which(header == spec)
    if (!length(at)) at <- which(tolower(header) == tolower(spec))
    if (length(at) != 1L)
      .stop(path, ": there is no column \"", spec, "\" in the header; its columns are ",
            paste0("\"", header, "\"", collapse = ", "))
    at
  }
  take <- vapply(columns$codons, pick, 0L)
  if (nzchar(columns$clones)) take <- c(take, pick(columns$clones))
  frame <- cells[take]
  blank <- apply(is.na(cells) | cells == "", 1L, all)
  frame <- frame[!blank, , drop = FALSE]
  # Rows are numbered as the sheet numbers them (the header is row 1).
  rows <- which(!blank) + 1L
  codes <- .people(frame, where = "row", labels = rows, prefix = paste0(path, " "),
                   columns = list(codons = 1:3, clones = if (length(take) == 4L) 4L else NA_integer_))
  out <- .as_people_frame(codes)
  if (!is.null(id)) out$sample <- as.character(cells[[pick(as.character(id))]])[!blank]
  out$line <- rows
  out
}
