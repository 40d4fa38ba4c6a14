# Data, parameters and states are checked against the model before anything
# reaches native code. Each row of the table is one mismatch: the class of
# its error, the argument the error names and the words of its message.

gene_model <- function() {
  reactions(transcription = "0 -> M", mrna_decay = "M -> 0", translation = "M -> M + P",
            protein_decay = "P -> 0")
}

test_that("data, parameters and states that do not fit the model are refused", {
  gene <- gene_model()
  rates <- c(transcription = 5, mrna_decay = 0.5, translation = 2, protein_decay = 0.1)
  good <- data.frame(time = 0:4, M = c(10, 9, 11, 12, 10), P = c(100, 120, 130, 128, 140))
  expect_true(is.finite(lna_loglik(gene, good, rates)))

  call_loglik <- function(data = good, parameters = rates, ...) lna_loglik(gene, data, parameters, ...)
  call_path <- function(initial = c(M = 10, P = 100), times = 0:2, ...)
    lna_trajectory(gene, initial, times, rates, ...)
  cases <- list(
    # The protein alone is observed: the mRNA column is missing.
    refused("data", "data", call_loglik(good[, c("time", "P")]),
            "species M is not observed, so the first row of a series does not determine it; give its counts with 'initial'"),
    refused("data", "data", call_loglik(cbind(good, R = 1)), "'data' has column R, which is not a species"),
    refused("data", "data", call_loglik(cbind(good, good["M"])), "'data' has more than one column named M"),
    refused("data", "data", call_loglik(good[, c("M", "P")]), "'data' has no 'time' column"),
    refused("data", "data", call_loglik(unname(as.matrix(good))), "'data' must have column names"),
    refused("data", "data", call_loglik(list(time = 1)), "'data' must be a data frame"),
    refused("data", "data", call_loglik(good[1, ]), "has 1 row; a series needs at least two observation times"),
    refused("data", "data", call_loglik(good[0, ]), "'data' has no rows"),
    refused("data", "data", call_loglik(transform(good, M = c(10, Inf, 11, 12, 10))),
            "column 'M' of 'data' has missing or infinite values (row 2)"),
    refused("data", "data", call_loglik(transform(good, time = c(0, NA, 2, 3, 4))),
            "column 'time' of 'data' has missing or infinite values (row 2)"),
    refused("data", "data", call_loglik(transform(good, P = c(100, -1, 130, 128, 140))),
            "must hold counts, whole numbers of at least 0 (row 2 is -1)"),
    refused("data", "data", call_loglik(transform(good, P = c(100, 1.5, 130, 128, 140))), "(row 2 is 1.5)"),
    refused("data", "data", call_loglik(transform(good, P = as.character(P))), "column 'P' of 'data' must be numeric"),
    refused("data", "data", call_loglik(transform(good, P = factor(P))),
            "column 'P' of 'data' must be numeric, not factor"),
    # A misspelled column names the species it is closest to.
    refused("data", "data", call_loglik(setNames(good, c("time", "m", "P"))),
            "'data' has column m, which is not observed (P); did you mean 'M'?"),
    refused("data", "data", call_loglik(setNames(good, c("Time", "M", "P"))),
            "'data' has no 'time' column; should column 'Time' be 'time'?"),
    # Matrix columns, of I() or of an assignment, would shift every count.
    refused("data", "data", call_loglik(transform(good, P = I(cbind(P, P)))),
            "column 'P' of 'data' is a matrix of 2 columns; give each quantity a column of its own"),
    refused("data", "data", call_loglik(within(good, M <- cbind(M))), "column 'M' of 'data' is a matrix of 1 column;"),
    refused("data", "data", call_loglik(within(good, series <- cbind(1, 1:5))),
            "column 'series' of 'data' must be a vector of series labels"),
    refused("data", "data", call_loglik(transform(good, time = c(0, 1, 1, 2, 3))),
            "the times of 'data' must increase, but row 3 (time 1) follows time 1"),
    refused("data", "data", call_loglik(rbind(good, good)), "say which with a 'series' column"),
    refused("data", "data", call_loglik(cbind(series = c(1, 1, 1, 1, 2), good)), "(series 2) has 1 row"),
    refused("argument", "parameters", call_loglik(parameters = rates[-1]),
            "'parameters' lacks parameter transcription"),
    refused("argument", "parameters", call_loglik(parameters = c(rates, k = 1)),
            "'parameters' names k, which is not a parameter"),
    refused("argument", "parameters", call_loglik(parameters = c(rates, rates[1])),
            "gives transcription more than once"),
    refused("argument", "parameters", call_loglik(parameters = unname(rates)[1:3]),
            "'parameters' has 3 values but the model has 4 parameters"),
    refused("argument", "parameters", call_loglik(parameters = c(transcription = 5, 0.5, 2, 0.1)),
            "must name every value or none"),
    refused("argument", "parameters", call_loglik(parameters = replace(rates, 2, -1)), "mrna_decay is -1"),
    refused("argument", "parameters", call_loglik(parameters = replace(rates, 2, NaN)), "must be finite"),
    refused("argument", "parameters", call_loglik(parameters = "a"), "'parameters' must be a numeric vector"),
    refused("argument", "method", call_loglik(method = "newton"), "'method' must be one of \"restarting\""),
    refused("argument", "method", call_loglik(method = 1L), "'method' must be one of"),
    refused("argument", "system_size", call_loglik(system_size = 0), "'system_size' must be a whole number"),
    refused("argument", "system_size", call_loglik(system_size = 2.5), "'system_size' must be a whole number"),
    refused("argument", "rtol", call_loglik(rtol = 0), "'rtol' must be a number above 0 and at most 1"),
    refused("argument", "atol", call_loglik(atol = Inf), "'atol' must be a number above 0"),
    refused("argument", "rtol", call_loglik(rtol = c(1e-6, 1e-6)), "'rtol' must be a number"),
    refused("argument", "trace", call_loglik(trace = -1), "'trace' must be 0"),
    refused("argument", "initial", call_path(initial = c(M = 10)), "'initial' lacks species P"),
    refused("argument", "initial", call_path(initial = 10), "'initial' has 1 value but the model has 2 species: M, P"),
    refused("argument", "initial", call_path(initial = c(M = 10, Q = 1)), "'initial' names Q, which is not a species"),
    refused("argument", "initial", call_path(initial = c(M = -10, P = 1)), "M is -10"),
    refused("argument", "times", call_path(times = c(0, 2, 1)), "'times' must increase"),
    refused("argument", "times", call_path(times = c(0, NA)), "'times' must be finite numbers"),
    refused("argument", "model", lna_loglik(list(species = "M"), good, rates),
            "'model' must be a model made by reactions()"),
    refused("argument", "start", lna_fit(gene, good, replace(rates, 1, 0)), "'start' must be finite and positive"),
    refused("argument", "control", lna_fit(gene, good, rates, control = list(maxiter = -1)),
            "control$maxiter must be a whole number of at least 1"),
    refused("argument", "control", lna_fit(gene, good, rates, control = list(reltol = 0)),
            "control$reltol must be a positive number"),
    refused("argument", "control", lna_fit(gene, good, rates, control = list(step = -1)),
            "control$step must be a positive number"),
    refused("argument", "control", lna_fit(gene, good, rates, control = list(tol = 1)),
            "'control' takes maxiter, reltol")
  )
  expect_refused(cases)

  # No guess where no species is near.
  refusal <- tryCatch(call_loglik(cbind(good, R = 1)), error = identity)
  expect_false(grepl("did you mean", conditionMessage(refusal)))
})

test_that("named data columns and parameters are matched in any order", {
  gene <- gene_model()
  rates <- c(transcription = 5, mrna_decay = 0.5, translation = 2, protein_decay = 0.1)
  data <- data.frame(time = 0:4, M = c(10, 9, 11, 12, 10), P = c(100, 120, 130, 128, 140))
  reference <- lna_loglik(gene, data, rates)
  expect_identical(lna_loglik(gene, data[, c("P", "time", "M")], rev(rates)), reference)
  expect_identical(lna_loglik(gene, as.matrix(data), unname(rates)), reference)
  # Independent series: the log-likelihoods add.
  second <- transform(data, M = M + 1, P = P - 3)
  both <- rbind(cbind(series = "a", data), cbind(series = "b", second))
  expect_equal(lna_loglik(gene, both, rates), reference + lna_loglik(gene, second, rates))
})

test_that("a model restored or edited by hand is validated", {
  gene <- gene_model()
  lna_trajectory(gene, c(1, 1), 0:1, c(1, 1, 1, 1))
  # The copy shares the handle of a model already used.
  edited <- gene
  edited$source <- sub("par[0]", "par[9]", gene$source, fixed = TRUE)
  expect_error(lna_trajectory(edited, c(1, 1), 0:1, c(1, 1, 1, 1)),
               "its source does not match its key")
  edited <- gene
  edited$species <- c("M", "P", "Q")
  expect_error(lna_trajectory(edited, c(1, 1, 1), 0:1, c(1, 1, 1, 1)),
               "'neq' does not match the number of species")
})
