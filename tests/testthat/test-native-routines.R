# The solver's building blocks as R reaches them: symbol lookup, messages and
# how a fatal one ends only the R call, the machine-constant warning, and the
# dense LU pair against R's own solve().

solver_routines <- c(
  "lsoda_", "stoda_", "prja_", "solsy_", "cfode_", "ewset_", "vmnorm_",
  "fnorm_", "bnorm_", "intdy_", "dgefa_", "dgesl_", "dgbfa_", "dgbsl_",
  "xerrwx_", "d1mach_", "i1mcry_"
)
state_blocks <- c("ls0001_", "lsa001_", "eh0001_")
library_routines <- c(
  "integrate", "dointegration", "calcdens", "calclik", "runmodel", "llik", "logdens",
  "logdens2", "logdens3", "logdens4", "ldmvnorm", "arandom_seed", "rand_init",
  "rand_end", "T", "r", "rmvnorm", "sample_points", "my_f", "my_fdf", "numgrad",
  "mlik", "mlik2", "my_f2", "optim", "optim2", "proflik", "proflik2", "hessian",
  "varcov", "genres"
)

# xerrwx_ reads its text in groups of 4 bytes, so it gets a blank-padded raw
# vector of 60 bytes, long enough for every nmes up to 60.
xerrwx <- function(text, nmes, nerr, level, ni = 0L, i1 = 0L, i2 = 0L,
                   nr = 0L, r1 = 0, r2 = 0) {
  .C("xerrwx_", charToRaw(formatC(text, width = -60)), as.integer(nmes),
     as.integer(nerr), as.integer(level), as.integer(ni), as.integer(i1),
     as.integer(i2), as.integer(nr), as.double(r1), as.double(r2),
     PACKAGE = "tovi")
}

i1mcry <- function(b, c, d) {
  .C("i1mcry_", a = 0L, a1 = 0L, b = as.integer(b), c = as.integer(c),
     d = as.integer(d), PACKAGE = "tovi")
}

test_that("the package loads and every exported symbol is found", {
  expect_true("tovi" %in% loadedNamespaces())
  for (name in c(solver_routines, state_blocks, library_routines)) {
    info <- getNativeSymbolInfo(name, PACKAGE = "tovi")
    expect_s3_class(info, "NativeSymbolInfo")
    expect_identical(info$name, name)
  }
  routines <- tovi_routines()
  expect_setequal(routines$routine, c(solver_routines, state_blocks, library_routines))
  expect_true(all(routines$found))
})

test_that("a level-1 message prints its lines and returns", {
  out <- capture.output(
    res <- xerrwx("lsoda--  rwork length needed, lenrw (=i1), exceeds lrw (=i2)",
                  60L, 17L, 1L, ni = 2L, i1 = 68L, i2 = 50L)
  )
  expect_type(res, "list")
  expect_identical(out, c(
    " lsoda--  rwork length needed, lenrw (=i1), exceeds lrw (=i2)",
    "      in above message,  i1 =        68   i2 =        50"
  ))

  out <- capture.output(
    invisible(xerrwx("lsoda--  tout (=r1) behind t (=r2)", 40L, 14L, 1L,
                     nr = 2L, r1 = -1, r2 = 123.456))
  )
  expect_identical(out, c(
    " lsoda--  tout (=r1) behind t (=r2)      ",
    "      in above,  r1 = -0.1000000000000D+01   r2 =  0.1234560000000D+03"
  ))

  out <- capture.output(
    invisible(xerrwx("lsoda--  repeated calls with istate = 1 and tout = t (=r1)",
                     60L, 301L, 1L, nr = 1L, r1 = 1e300))
  )
  expect_identical(out[2], "      in above message,  r1 =  0.1000000000000+301")
})

test_that("a level-2 message becomes an R error and the session goes on", {
  out <- capture.output(
    err <- tryCatch(
      xerrwx("lsoda--  run aborted.. apparent infinite loop", 50L, 303L, 2L),
      error = function(e) e
    )
  )
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "message 303", fixed = TRUE)
  expect_match(conditionMessage(err), "lsoda--  run aborted.. apparent infinite loop",
               fixed = TRUE)
  # The text is printed before the run ends (50 characters read as 13 groups).
  expect_identical(out, " lsoda--  run aborted.. apparent infinite loop       ")

  expect_identical(i1mcry(1L, 2L, 3L)$a, 33554435L)
})

test_that("d1mach_ with a bad index warns with the D1MACH text, then errors", {
  for (index in c(0L, 6L)) {
    expected <- sprintf("D1MACH(I): I =%5d, is out of bounds.", index)
    seen <- character()
    err <- tryCatch(
      withCallingHandlers(
        .C("d1mach_", index, PACKAGE = "tovi"),
        warning = function(w) {
          seen <<- c(seen, conditionMessage(w))
          invokeRestart("muffleWarning")
        }
      ),
      error = function(e) e
    )
    expect_identical(trimws(seen), expected)
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), expected)
  }
  expect_identical(i1mcry(0L, 1L, 5L)$a, 16777221L)
})

test_that("with options(warn = 2) a bad d1mach_ index is a single R error", {
  # testthat's own warning handlers would swallow the warning before R could
  # turn it into an error, so this runs in a fresh R process.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "library(tovi)",
    "options(warn = 2)",
    "errors <- 0L",
    "msg <- tryCatch({ .C('d1mach_', 0L, PACKAGE = 'tovi'); 'returned' },",
    "                error = function(e) { errors <<- errors + 1L; conditionMessage(e) })",
    "cat('ERRORS', errors, '\\n')",
    "cat('MESSAGE', trimws(msg), '\\n')",
    "cat('AFTER', .C('i1mcry_', 0L, 0L, 1L, 2L, 3L, PACKAGE = 'tovi')[[1]], '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                 stdout = TRUE, stderr = TRUE)
  expect_null(attr(out, "status"))
  expect_true("ERRORS 1 " %in% out)
  message_line <- grep("^MESSAGE", out, value = TRUE)
  expect_length(message_line, 1)
  expect_match(message_line, "(converted from warning)", fixed = TRUE)
  expect_match(message_line, "D1MACH(I): I =    0, is out of bounds.", fixed = TRUE)
  expect_true("AFTER 33554435 " %in% out)
})

test_that("dgefa_ and dgesl_ solve a small system as solve() does", {
  A <- matrix(c(4, -2, 1, 3,
                3, 6, -4, 2,
                2, 1, 8, -5,
                -1, 4, 2, 7), 4)
  b <- c(1, 2, 3, 4)
  # Two spare rows of NaN: with lda 6 they must never be read.
  a <- rbind(A, matrix(NaN, 2, 4))
  fac <- .C("dgefa_", a = a, lda = 6L, n = 4L, ipvt = integer(4), info = 0L,
            NAOK = TRUE, PACKAGE = "tovi")
  expect_identical(fac$info, 0L)
  for (job in 0:1) {
    x <- .C("dgesl_", a = fac$a, lda = 6L, n = 4L, ipvt = fac$ipvt, b = b,
            job = job, NAOK = TRUE, PACKAGE = "tovi")$b
    expected <- if (job == 0L) solve(A, b) else solve(t(A), b)
    expect_equal(x, expected, tolerance = 1e-12)
  }

  # A zero last column stays exactly zero through the elimination.
  singular <- cbind(A[, 1:3], 0)
  fac <- .C("dgefa_", a = singular, lda = 4L, n = 4L, ipvt = integer(4),
            info = 0L, PACKAGE = "tovi")
  expect_identical(fac$info, 4L)
})

test_that("i1mcry_ packs with wrapping 32-bit shifts", {
  res <- i1mcry(1L, 2L, 3L)
  expect_identical(res$a1, 16777218L)
  expect_identical(res$a, 33554435L)
  # 255 * 2^24 = 0xFF000000, negative as a signed 32-bit integer.
  res <- i1mcry(255L, 0L, 0L)
  expect_identical(res$a1, -16777216L)
  expect_identical(res$a, 0L)
})
