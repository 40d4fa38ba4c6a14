# The native contracts' results and console texts on the test networks, one
# line per case, for a comparison across revisions:
#
#   R_LIBS=$PWD/.lib Rscript tools/contract-outputs.R > before.tsv
#   ... change the library, make install ...
#   R_LIBS=$PWD/.lib Rscript tools/contract-outputs.R > after.tsv
#   Rscript tools/contract-outputs.R --compare before.tsv after.tsv
#
# Each line holds the case, the console text (hex-free, joined with " | ")
# and every value of the result in %.17g. The comparison prints, per case,
# whether the texts are identical and the largest relative difference of
# the values.
args <- commandArgs(trailingOnly = TRUE)

if (length(args) && args[1] == "--compare") {
  read <- function(path) {
    lines <- readLines(path)
    parts <- strsplit(lines, "\t", fixed = TRUE)
    stats::setNames(parts, vapply(parts, `[[`, "", 1))
  }
  before <- read(args[2])
  after <- read(args[3])
  cat(sprintf("| %-34s | %-11s | %-22s |\n", "case", "console", "largest relative change"))
  cat("|", strrep("-", 34), "|", strrep("-", 11), "|", strrep("-", 22), "|\n")
  for (case in names(before)) {
    b <- before[[case]]
    a <- after[[case]]
    if (is.null(a)) {
      cat(sprintf("| %-34s | %-11s | %-22s |\n", case, "missing", ""))
      next
    }
    text <- if (identical(b[2], a[2])) "identical" else "DIFFERENT"
    vb <- suppressWarnings(as.numeric(strsplit(b[3], " ", fixed = TRUE)[[1]]))
    va <- suppressWarnings(as.numeric(strsplit(a[3], " ", fixed = TRUE)[[1]]))
    change <- if (length(vb) != length(va)) {
      "lengths differ"
    } else if (identical(b[3], a[3])) {
      "identical"
    } else {
      same <- (is.na(vb) & is.na(va)) | (!is.na(vb) & !is.na(va) & vb == va)
      rel <- abs(va - vb) / pmax(abs(vb), 1e-300)
      sprintf("%.2e", max(rel[!same], na.rm = TRUE))
    }
    cat(sprintf("| %-34s | %-11s | %-22s |\n", case, text, change))
  }
  quit(save = "no")
}

suppressMessages(library(tovi))
test_path <- function(...) file.path("tests", "testthat", ...)
for (helper in c("helper-models.R", "helper-fitting.R"))
  sys.source(test_path(helper), envir = globalenv())

# The console text and the value (or the error's message) of one call.
outcome <- function(expr) {
  value <- NULL
  text <- utils::capture.output(
    value <- tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
  )
  list(text = text, value = value)
}

emit <- function(case, result) {
  value <- result$value
  numbers <- if (is.character(value)) {
    value
  } else {
    sprintf("%.17g", unlist(value, use.names = FALSE))
  }
  cat(case, "\t", paste(gsub("\t", " ", result$text), collapse = " | "), "\t",
      paste(gsub("\\s+", "_", numbers), collapse = " "), "\n", sep = "")
}

networks <- list(
  immigration_death = list(
    rates = c(10, 0.5), orders = c(0L, 1L), omega = 20L,
    data = cbind(time = c(0, 0.5, 1, 2, 3.5, 5),
                 x = c(20, 22, 25, 19, 21, 24))),
  lotka_volterra = list(
    rates = c(0.5, 0.5, 0.3), orders = c(1L, 2L, 1L), omega = 200L,
    data = simulate_lotka_volterra(c(0.5, 0.5, 0.3), 200L, c(120, 200),
                                   seq(0, 9.5, by = 0.5), seed = 7)),
  feedback_chain = list(
    rates = c(5, 1, 0.8, 0.4, 0.02), orders = c(0L, 1L, 1L, 1L, 2L), omega = 10L,
    data = cbind(time = c(0, 1, 2, 3, 4.5), a = c(10, 12, 11, 13, 9),
                 b = c(5, 4, 6, 7, 6), c = c(3, 3, 5, 4, 6))),
  stiff_chain = list(
    rates = c(10, 1000, 0.5, 0.1, 0.05), orders = c(0L, 1L, 1L, 1L, 2L), omega = 5L,
    data = cbind(time = c(0, 0.5, 1, 2, 4), x1 = c(2, 3, 4, 3, 5), x2 = c(1, 2, 2, 3, 2),
                 x3 = c(8, 10, 12, 15, 20), x4 = c(1, 2, 4, 6, 9))),
  # Two exact zero variances after a zero-length interval: no density.
  immigration_death_repeat = list(
    rates = c(10, 0.5), orders = c(0L, 1L), omega = 1L,
    data = cbind(time = c(0, 1, 1, 2), x = c(20, 22, 22, 25)))
)

for (name in names(networks)) {
  net <- networks[[name]]
  model <- if (name == "immigration_death_repeat") "immigration_death" else name
  observations <- as.matrix(net$data)
  n <- ncol(observations) - 1L
  for (method in c(0L, 1L, 2L, 3L, 4L)) {
    emit(sprintf("calclik/%s/%d", name, method),
         outcome(calclik(model, observations, net$rates, method,
                         system_size = net$omega, orders = net$orders)))
  }
  if (name == "immigration_death_repeat")
    next
  # Trajectories from the first row, concentrations.
  state <- observations[1, -1] / net$omega
  emit(sprintf("calcdens/%s", name), outcome(
    .Call("calcdens", as.double(state), 0, as.double(observations[-1, 1]),
          double(n), double(n * (n + 1) / 2), as.double(net$rates), lna_neq(n),
          1e-10, 1e-10, test_model(model), PACKAGE = "tovi")))
  for (optimiser in c(0L, 1L)) {
    for (method in c(1L, 4L, 0L)) {
      for (report in c(0L, 1L)) {
        emit(sprintf("runmodel/%s/opt%d/m%d/r%d", name, optimiser, method, report),
             outcome(.Call("runmodel", test_model(model), length(net$rates), lna_neq(n),
                           200L, net$omega, 1e-4, 0.01, 1e-8, 1e-8,
                           as.double(t(observations)), nrow(observations),
                           ncol(observations), net$orders, as.double(net$rates * 1.2),
                           optimiser, method, report, PACKAGE = "tovi")))
      }
    }
  }
  start <- log(net$rates * 1.1)
  for (routine in c("proflik", "proflik2")) {
    for (method in c(1L, 4L)) {
      setup <- caller_setup(model, observations, start, method = method,
                            system_size = net$omega, orders = net$orders, pindex = 0L,
                            pindex2 = 1L, pvalue = net$rates[1], pvalue2 = net$rates[2],
                            tol = 1e-6, verbose = 1L)
      emit(sprintf("%s/%s/m%d", routine, name, method),
           outcome(caller_run(routine, setup)))
    }
  }
}
