# qvx_read: data files, comma and tab separated sheets (read by the engine's
# import) and Excel sheets, each with the import's rules for a cell.

sheet <- data.frame(sample = c("a1", "a2", "a3", "a4"), codon1 = c("0", "2", "", "1"),
                    codon2 = c("1", "NA", "2", "0"), codon3 = c("2", "2", ".", "0"),
                    clones = c("3", "", "1", "99"), stringsAsFactors = FALSE)
expected <- data.frame(codon1 = c(0L, 2L, NA, 1L), codon2 = c(1L, NA, 2L, 0L),
                       codon3 = c(2L, 2L, NA, 0L), clones = c(3L, NA, 1L, NA))

write_sheet <- function(frame, format) {
  path <- tempfile(fileext = paste0(".", format))
  switch(format,
    csv = write.csv(frame, path, row.names = FALSE, quote = FALSE),
    tsv = write.table(frame, path, sep = "\t", row.names = FALSE, quote = FALSE),
    xlsx = openxlsx::write.xlsx(frame, path))
  path
}

for (format in c("csv", "tsv", "xlsx")) {
  test_that(paste("qvx_read reads a", format, "sheet"), {
    if (format == "xlsx") {
      skip_if_not_installed("readxl")
      skip_if_not_installed("openxlsx")
    }
    path <- write_sheet(sheet, format)
    got <- qvx_read(path, id = "sample")
    expect_equal(got[c("codon1", "codon2", "codon3", "clones")], expected)
    expect_equal(got$sample, sheet$sample)
    # Line of the sheet, the header being line 1.
    expect_equal(got$line, 2:5)

    bad <- sheet
    bad$codon2[3] <- "5"
    # The import says line, the Excel reader row: the same number.
    expect_error(qvx_read(write_sheet(bad, format)), '(line|row) 4, column "codon2": "5" is not a codon code',
                 class = "qvx_error")
  })
}

test_that("the Excel reader names the sheet row of a bad clone count", {
  skip_if_not_installed("readxl")
  skip_if_not_installed("openxlsx")
  bad <- sheet
  bad$clones[2] <- "two"
  expect_error(qvx_read(write_sheet(bad, "xlsx")), 'row 3, column "clones": "two" is not a number of clones',
               fixed = TRUE)
})

test_that("sheet columns are found by name or number", {
  other <- data.frame(id = 1:2, dhfr51 = c(0, 2), dhfr59 = c(1, 1), dhfr108 = c(2, 0), moi = c(1, 2))
  path <- write_sheet(other, "csv")
  got <- qvx_read(path, codons = c("dhfr51", "dhfr59", "dhfr108"), clones = "moi")
  expect_equal(got$codon3, c(2L, 0L))
  expect_equal(got$clones, 1:2)
  expect_equal(qvx_read(path, codons = 2:4, clones = "5")$codon1, c(0L, 2L))
  expect_error(qvx_read(path, codons = c("dhfr51", "dhfr59", "dhfr164")), 'no column "dhfr164"')
})

test_that("a data file reads as the run reads it, and a line that is no record is an error", {
  path <- tempfile(fileext = ".txt")
  writeLines(c("0 1 2 3", "", "2 99 0 99"), path)
  got <- qvx_read(path)
  expect_equal(got$codon2, c(1L, NA))
  expect_equal(got$clones, c(3L, NA))
  expect_equal(got$line, c(1L, 3L))
  writeLines(c("0 1 2 3", "0 7 2 3"), path)
  expect_error(qvx_read(path), 'line 2, column "codon2": "7" is not a codon code', fixed = TRUE)
  writeLines(c("0 1 2 3", "0 1 2 3 4"), path)
  expect_error(qvx_read(path), "is not four whole numbers")
})

test_that("what qvx_read returns fits as it is", {
  fit <- qvx_fit(qvx_read(system.file("extdata", "QVXdatafile.txt", package = "quorvex")),
                 moi = "poisson", max_clones = 10, intervals = FALSE)
  expect_equal(nobs(fit), 148L)
})
