# runmodel: both optimisers on simulated data, the starting point and its
# method-0 shift, the tolerance and iteration rules, the console blocks, bad
# arguments, and fits that end early through an error or an interrupt.

true_rates <- c(10, 0.5)

test_that("both optimisers recover the rates the data were simulated with", {
  observations <- immigration_death_data()
  simplex <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                       optimiser = 0L, tol = 1e-6))
  gradient <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                        optimiser = 2L, tol = 1e-3))
  for (fit in list(simplex, gradient)) {
    expect_named(fit$result, c("UC", "ES", "LC"))
    expect_true(all(fit$result$LC < true_rates & true_rates < fit$result$UC))
    expect_true(all(fit$result$LC < fit$result$ES & fit$result$ES < fit$result$UC))
    expect_identical(fit$output[1], "Restarting Method - Concentrations")
    expect_match(fit$output, "^after +[0-9]+ iterations converged to log-minimum at$",
                 all = FALSE)
  }
  # Simplex size 1e-6 and gradient norm 1e-3 on a log-likelihood whose
  # curvature is of order 100 both pin the log-estimates to about 1e-5.
  expect_equal(log(gradient$result$ES), log(simplex$result$ES), tolerance = 1e-4)

  # The estimates are a maximum of the likelihood: calclik is lower a little
  # way off in every direction.
  best <- minus_loglik("immigration_death", observations, simplex$result$ES)
  for (i in 1:2) for (step in c(-0.01, 0.01)) {
    moved <- simplex$result$ES
    moved[i] <- moved[i] * exp(step)
    expect_gt(minus_loglik("immigration_death", observations, moved), best)
  }
})

# The first likelihood evaluation of either optimiser is at the starting
# point. A NaN in the last count makes it fail there, and llik's report
# prints the parameters it was given: exp(logpar) at the start.
starting_point <- function(parameters, method, system_size, orders, optimiser = 0L) {
  observations <- immigration_death_data()[1:5, ]
  observations[5, 2] <- NaN
  args <- runmodel_args("immigration_death", observations, parameters, method = method,
                        system_size = system_size, orders = orders, optimiser = optimiser)
  output <- capture.output(
    expect_error(call_runmodel(args), "^Log-likelihood evaluation error")
  )
  expect_identical(output[2], "Thetas:")
  list(announced = output[1], start = as.numeric(output[3:4]))
}

test_that("the fit starts at the logarithms of the starting values, shifted under method 0", {
  start <- c(0.5, 2)
  cases <- list(
    # method, system size, orders, the rates the likelihood first sees
    list(0L, 100L, c(0L, 1L), c(0.5 * 100, 2)),
    list(0L, 100L, c(1L, 2L), c(0.5, 2 / 100)),
    list(0L, 100L, c(2L, 0L), c(0.5 / 100, 2 * 100)),
    list(0L, 1L, c(0L, 2L), start),
    list(1L, 100L, c(0L, 2L), start),
    list(3L, 100L, c(0L, 2L), start),
    list(4L, 100L, c(0L, 2L), start)
  )
  texts <- c("0" = "Restarting Method - Molecules",
             "1" = "Restarting Method - Concentrations",
             "3" = "Please specify a valid method", "4" = "Non-Restarting Method")
  for (case in cases) {
    for (optimiser in 0:1) {
      seen <- starting_point(start, case[[1]], case[[2]], case[[3]], optimiser)
      info <- sprintf("method %d, size %d, orders %s, optimiser %d", case[[1]], case[[2]],
                      paste(case[[3]], collapse = " "), optimiser)
      expect_identical(seen$announced, texts[[as.character(case[[1]])]], info = info)
      expect_identical(seen$start, as.numeric(sprintf("%f", case[[4]])), info = info)
    }
  }
})

test_that("varcov converts method-0 estimates back and genres does not", {
  observations <- immigration_death_data()
  omega <- 50L
  reference <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                         report = 0L))$result$ES
  for (orders in list(c(0L, 1L), c(1L, 2L), c(2L, 0L))) {
    args <- runmodel_args("immigration_death", observations, c(5, 1) * omega^(orders - 1),
                          method = 0L, system_size = omega, orders = orders)
    limits <- fit_quietly(args)$result
    args$report <- 0L
    estimates <- fit_quietly(args)$result
    info <- paste("orders", paste(orders, collapse = " "))

    expect_named(estimates, "ES")
    # Method 0 fits on the count scale, where these data have their rates
    # whatever the system size: the estimates-only report shows them.
    expect_equal(estimates$ES, reference, tolerance = 1e-4, info = info)
    # The same fit, so the same logpar: only the conversion differs.
    expect_equal(limits$ES, estimates$ES * omega^(orders - 1), tolerance = 1e-12, info = info)
    # Every element is converted by the same factor, so the limits stay
    # symmetric about the estimate on the log scale.
    expect_equal(limits$UC * limits$LC, limits$ES^2, tolerance = 1e-12, info = info)
  }

  # No conversion for the other methods: the two reports agree.
  for (method in c(1L, 4L)) {
    args <- runmodel_args("immigration_death", observations, c(5, 1), method = method,
                          system_size = omega, orders = c(0L, 1L))
    limits <- fit_quietly(args)$result
    args$report <- 2L
    expect_identical(fit_quietly(args)$result$ES, limits$ES, info = paste("method", method))
  }
})

# The progress lines of the gradient optimiser, split into their numbers.
gradient_progress <- function(output) {
  lines <- grep("||df||", output, fixed = TRUE, value = TRUE)
  pattern <- "^ *([0-9]+): .*f\\(\\) = (-?[0-9.]+), \\|\\|df\\|\\| = ([0-9.]+)$"
  expect_match(lines, pattern)
  data.frame(k = as.integer(sub(pattern, "\\1", lines)),
             norm = as.numeric(sub(pattern, "\\3", lines)))
}

test_that("optimiser 1 replaces a tolerance that is not positive by 1, optimiser 2 keeps it", {
  observations <- immigration_death_data()
  run <- function(optimiser, tol, maxiter = 1000L) {
    fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                              optimiser = optimiser, tol = tol, maxiter = maxiter,
                              report = 0L))
  }
  unit <- run(1L, 1)
  # The gradient norm is printed only while it is at least the tolerance.
  progress <- gradient_progress(unit$output)
  expect_true(all(progress$norm >= 1))
  expect_match(unit$output[length(unit$output) - 2],
               sprintf("^after +%d iterations converged", max(progress$k) + 1))
  for (tol in c(0, -1, NaN))
    expect_identical(run(1L, tol), unit, info = paste("tol", tol))
  # Optimiser 2 is the same gradient optimiser, with the tolerance as given.
  expect_identical(run(2L, 1), unit)
  never <- run(2L, 0, maxiter = 4L)
  expect_identical(gradient_progress(never$output)$k, 1:4)
  expect_false(any(grepl("converged", never$output)))
})

test_that("the simplex starts with steps equal to the tolerance and stops below it", {
  observations <- immigration_death_data()
  fit <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                   optimiser = 0L, tol = 0.01, report = 0L))
  converged <- fit$output[length(fit$output)]
  expect_match(converged, "^f\\(\\) = +[0-9.]+ size = [0-9.]+e[-+][0-9]+$")
  expect_lt(as.numeric(sub(".*size = ", "", converged)), 0.01)

  # The same minimisation run by a native caller on a record of its own,
  # with every step and the tolerance set to 0.01 explicitly.
  run_caller <- function(steps) {
    setup <- caller_setup("immigration_death", observations, log(c(5, 1)), tol = 0.01,
                          steps = steps)
    output <- capture.output(run <- caller_run("optim", setup))
    list(output = output, estimates = exp(run$logpar))
  }
  same <- run_caller(c(0.01, 0.01))
  expect_identical(same$output, fit$output[-1])
  expect_identical(same$estimates, fit$result$ES)
  # Steps of 1 take another path: the comparison above can tell them apart.
  expect_false(identical(run_caller(c(1, 1))$output, fit$output[-1]))
})

test_that("maxiter caps the iterations as an unsigned count", {
  observations <- immigration_death_data()
  run <- function(optimiser, maxiter, tol) {
    fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                              optimiser = optimiser, tol = tol, maxiter = maxiter,
                              report = 0L))
  }
  # Gradient: the cap is tested after the progress line, and 0 < 1 fails
  # as well as 1 < 1.
  for (maxiter in 0:1) {
    one <- run(1L, maxiter, 1e-3)
    expect_length(one$output, 2)
    expect_match(one$output[2], "^    1: ")
  }
  # A negative cap is a very large one: the fit runs to convergence.
  expect_identical(run(1L, -1L, 1e-3), run(1L, 100000L, 1e-3))

  # Simplex: one iteration for both 0 and 1 (k >= maxiter holds at once).
  expect_identical(run(0L, 0L, 1e-6), run(0L, 1L, 1e-6))
  expect_false(identical(run(0L, 1L, 1e-6)$result, run(0L, 2L, 1e-6)$result))
  # Progress every 100 iterations: a cap of 100 shows exactly one block.
  capped <- run(0L, 100L, 0)
  expect_length(capped$output, 2)
  expect_match(capped$output[2], "^  100: [0-9.]+ [0-9.]+ f\\(\\) = [0-9.]+ log-size = [0-9.]+$")
  expect_length(run(0L, 99L, 0)$output, 1)
  expect_identical(run(0L, -1L, 1e-6), run(0L, 100000L, 1e-6))
})

test_that("a BFGS iteration that cannot progress ends the fit with its status", {
  # Method 2 evaluates nothing: the likelihood is 0 everywhere, the gradient
  # vanishes and the first line search stalls (GSL_ENOPROG).
  fit <- fit_quietly(runmodel_args("immigration_death", immigration_death_data(), c(5, 1),
                                   optimiser = 1L, method = 2L, report = 0L))
  expect_identical(fit$output, c("Please specify a valid method", "Exiting with status: 27",
                                 sprintf("f() = %7.3f", -0)))
  # The starting point itself, through log and exp.
  expect_equal(fit$result, list(ES = c(5, 1)), tolerance = 1e-15)
})

test_that("runmodel rejects bad arguments with a message naming them", {
  good <- runmodel_args("immigration_death", immigration_death_data()[1:5, ], c(5, 1))
  null_model <- new("externalptr")
  cases <- list(
    list(list(model = 1), "'model' must be an external pointer"),
    list(list(model = null_model), "'model' is a null pointer"),
    list(list(npar = 0L), "'npar' must be at least 1, not 0"),
    list(list(npar = 2), "'npar' must be an integer, not a double vector"),
    list(list(npar = 3L), "'parameters' has 2 values but npar needs 3"),
    list(list(neq = 7L), "'neq' is 7 but 1 species \\(stride 2\\) need n\\(n\\+5\\)/2 = 3"),
    list(list(maxiter = NA_integer_), "'maxiter' must not be NA"),
    list(list(system_size = 0L), "'system_size' must be at least 1, not 0"),
    list(list(tol = "1e-6"), "'tol' must be a number"),
    list(list(tol = -0.01), "'tol' is -0.01 but optimiser 0 needs a tolerance of at least 0"),
    list(list(tol = -1, optimiser = 2L), "'tol' is -1 but optimiser 2 needs"),
    list(list(tol = NaN), "'tol' must not be NA or NaN"),
    list(list(tol = numeric(0), optimiser = 1L), "'tol' must be a number, not an empty vector"),
    list(list(hess_step = 0), "'hess_step' is 0 but the Hessian .* needs a positive step"),
    list(list(hess_step = 1L), "'hess_step' must be a number"),
    list(list(rtol = NA_real_), "'rtol' must not be NA or NaN"),
    list(list(atol = list(1)), "'atol' must be a number"),
    list(list(data = 1:10), "'data' must be a double vector, not an integer vector"),
    list(list(data = c(0, 1, 2)), "'data' has 3 values but nrows x stride needs 10"),
    list(list(nrows = -1L), "'nrows' must be at least 0, not -1"),
    list(list(stride = 1L), "'stride' must be at least 2"),
    list(list(orders = 1L), "'orders' has 1 value but one order per element of 'parameters' needs 2"),
    list(list(orders = c(1, 1)), "'orders' must be an integer vector, not a double vector"),
    list(list(parameters = c(5, 0)), "'parameters' must be positive .* element 2 is 0"),
    list(list(parameters = c(-5, 1)), "'parameters' must be positive .* element 1 is -5"),
    list(list(parameters = c(NaN, 1)), "'parameters' must be positive .* element 1 is nan"),
    list(list(optimiser = NA_integer_), "'optimiser' must not be NA"),
    list(list(method = 1), "'method' must be an integer"),
    list(list(report = "1"), "'report' must be an integer")
  )
  for (case in cases) {
    args <- good
    for (name in names(case[[1]])) args[name] <- list(case[[1]][[name]])
    expect_error(call_runmodel(args), paste0("^runmodel: ", case[[2]]),
                 info = paste(names(case[[1]]), collapse = ", "))
  }
  # Nothing is printed for a rejected call, and the session works on.
  args <- good
  args$npar <- 0L
  expect_identical(capture.output(try(call_runmodel(args), silent = TRUE)), character(0))
  expect_named(fit_quietly(good)$result, c("UC", "ES", "LC"))
  # A Hessian step is needed only for the limits.
  args <- good
  args$hess_step <- 0
  args$report <- 0L
  expect_named(fit_quietly(args)$result, "ES")
})

test_that("a NaN likelihood in the middle of a fit ends only that call", {
  observations <- immigration_death_data()
  flaky <- caller_routine("flaky_immigration_death")
  set_limit <- function(limit) .Call(caller_routine("caller_set_nan_limit"), limit)
  expected <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                        report = 0L))$result
  for (optimiser in 0:1) {
    # Above k1 = 8 the likelihood is NaN; the fit starts at 5 and heads for 10.8.
    set_limit(8)
    args <- runmodel_args(flaky, observations, c(5, 1), optimiser = optimiser)
    output <- capture.output(
      expect_error(call_runmodel(args),
                   "^Log-likelihood evaluation error - try a different initial value\n$")
    )
    expect_gt(set_limit(Inf), 0)
    thetas <- which(output == "Thetas:")
    expect_length(thetas, 1)
    expect_gt(as.numeric(output[thetas + 1]), 8)
    expect_identical(length(output), thetas + 2L)
    # Without the limit the model is the regular one, its arithmetic in
    # another order: the fit ends at the same optimum within the tolerance.
    args$report <- 0L
    expect_equal(fit_quietly(args)$result, expected, tolerance = 1e-5)
  }
})

test_that("an interrupt ends a fit that would never stop, and R carries on", {
  skip_on_os("windows")
  observations <- immigration_death_data()
  model_library <- build_native("models", "immigration_death.c",
                                headers = "lna_moments.h")[["path"]]
  data_file <- tempfile("interrupt-data-")
  write(as.double(t(observations)), data_file, ncolumns = 2)
  # A simplex with tolerance 0 never converges and a negative cap never
  # stops it: only the interrupt can end this fit.
  lines <- interrupted_script(c(
    "library(tovi)",
    "args <- commandArgs(TRUE)",
    "status <- args[1]",
    "dll <- dyn.load(args[2])",
    "model <- getNativeSymbolInfo('immigration_death', PACKAGE = dll)$address",
    "data <- scan(args[3], quiet = TRUE)",
    "fit <- function(tol, maxiter) .Call('runmodel', model, 2L, 3L, maxiter, 1L, tol, 0.01,",
    "  1e-10, 1e-10, data, length(data) %/% 2L, 2L, c(0L, 1L), c(5, 1), 0L, 1L, 0L,",
    "  PACKAGE = 'tovi')",
    "writeLines(c(Sys.getpid(), 'started'), status)",
    "outcome <- tryCatch({ fit(0, -1L); 'finished' },",
    "                    interrupt = function(e) 'interrupted')",
    "cat(outcome, '\\n', file = status, append = TRUE)",
    "es <- fit(1e-6, 1000L)$ES",
    "cat(sprintf('%.17g', es), '\\n', file = status, append = TRUE)"
  ), c(model_library, data_file), count = 4)
  expect_identical(trimws(lines[3]), "interrupted")

  expected <- fit_quietly(runmodel_args("immigration_death", observations, c(5, 1),
                                        report = 0L))$result$ES
  expect_equal(as.numeric(strsplit(trimws(lines[4]), " +")[[1]]), expected,
               tolerance = 1e-12)
})
