\name{qvx_read}
\alias{qvx_read}
\title{Read people from a data file, a sheet or an Excel workbook}
\description{
Reads the people of a Quorvex data file (four whole numbers per line:
codon 1, 2, 3 and clones, 99 missing), of a comma, semicolon or tab separated
sheet with a header row (read by the engine's own import, with the rules of
\command{quorvex import}), or of an Excel sheet (with \pkg{readxl}, the same
rules for a cell).
}
\usage{
qvx_read(path, codons = NULL, clones = NULL, id = NULL, sheet = 1)
}
\arguments{
  \item{path}{the file. \file{.xlsx} and \file{.xls} are Excel; \file{.csv},
    \file{.tsv} and \file{.tab} are sheets; another file is a data file when
    its first line is four whole numbers, else a sheet.}
  \item{codons}{three columns of a sheet, by header name (case is ignored when
    that is unambiguous) or number; by default \code{codon1}, \code{codon2},
    \code{codon3} when the header has them, else the first three columns.}
  \item{clones}{column of clone counts; by default \code{clones} or
    \code{moi} when the header has one, else none.}
  \item{id}{column of sample names, returned as \code{sample}.}
  \item{sheet}{the Excel sheet, by name or number.}
}
\details{
A codon is 0 (wildtype), 1 (mixed), 2 (mutant) or missing (an empty cell,
\code{NA}, \code{.} or 99); clones a whole number from 1 or missing. A cell
that is none of these, a row with more or fewer fields than the header, or a
column that does not exist is an error (class \code{qvx_error}) naming the
file, the line or row and the value.
}
\value{
A data frame with \code{codon1}, \code{codon2}, \code{codon3}, \code{clones}
(\code{NA} for missing), \code{sample} when \code{id} is given, and
\code{line}: the line of the file (the sheet's header is line 1), ready for
\code{\link{qvx_fit}}.
}
\examples{
data <- qvx_read(system.file("extdata", "QVXdatafile.txt", package = "quorvex"))
head(data)
sheet <- tempfile(fileext = ".csv")
writeLines(c("id,codon1,codon2,codon3", "p1,0,1,2", "p2,2,2,NA"), sheet)
qvx_read(sheet, id = "id")
}
