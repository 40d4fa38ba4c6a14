# The native likelihood problem of exactly counted data: its values against
# calclik, its threads, its failures, its arguments and its life across
# saveRDS()/readRDS().

prepare <- tovi:::prepare_likelihood
evaluate_likelihood <- tovi:::evaluate_likelihood
evaluate_points <- tovi:::evaluate_points

lv_model <- function() reactions(birth = "prey -> 2 prey",
                                 predation = "prey + predator -> 2 predator",
                                 death = "predator -> 0")
lv_rates <- c(birth = 0.5, predation = 0.5, death = 0.3)

# A network of three species with a second-order reaction, and a short path
# of it.
chain_model <- function() reactions(make = "0 -> A", convert = "A -> B", bind = "A + B -> C",
                                    decay = "C -> 0", loss = "B -> 0")
chain_rates <- c(make = 20, convert = 0.5, bind = 0.02, decay = 0.3, loss = 0.1)
chain_data <- function() {
  simulate(chain_model(), seed = 3, times = seq(0, 20, by = 0.5), parameters = chain_rates,
           initial = c(A = 30, B = 10, C = 5))
}

# The log-likelihood through calclik, one call per series as the library's
# exported routine has it, and its error as run_native() words it.
calclik_total <- function(problem, theta) {
  model <- problem$model
  native <- unname(tovi:::native_parameters(model, theta[model$parameters], problem$method,
                                            problem$system_size))
  tovi:::run_native({
    total <- 0
    for (one in problem$series)
      total <- total + .Call(
        tovi:::C_calclik, tovi:::model_symbols(model)$lna$address, length(native), model$neq,
        problem$system_size, problem$rtol, problem$atol, tovi:::native_rows(model, one),
        length(one$times), length(tovi:::state_species(model)) + 1L,
        tovi:::native_orders(model), native, problem$code)
    total
  }, 0L, model)
}

methods <- c("restarting", "non-restarting", "molecules", "by-interval")

test_that("the problem gives calclik's log-likelihood under all four methods", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  chain <- chain_data()
  # Two series: the example split at row 31, each from its own first row.
  replicated <- rbind(cbind(counts[1:30, ], series = "a"), cbind(counts[31:61, ], series = "b"))
  cases <- list(
    list(name = "Lotka-Volterra", model = lv_model(), data = counts, theta = lv_rates,
         omega = 200L),
    list(name = "three species", model = chain_model(), data = chain, theta = chain_rates,
         omega = 1L),
    list(name = "two series", model = lv_model(), data = replicated, theta = lv_rates,
         omega = 200L)
  )
  for (case in cases) {
    for (method in methods) {
      label <- paste(case$name, method)
      problem <- prepare(case$model, case$data, method, case$omega)
      expect_identical(problem$kind, "counts")
      # Without the analytic Jacobian the problem runs calclik's integrations,
      # so only the density's rounding sets them apart.
      problem$structured <- FALSE
      reference <- calclik_total(problem, case$theta)
      expect_equal(evaluate_likelihood(problem, case$theta), reference, tolerance = 1e-12,
                   info = label)
      # Points away from the truth as well, in one call.
      thetas <- rbind(case$theta, case$theta * 1.2, case$theta * 0.7)
      expected <- vapply(seq_len(nrow(thetas)), function(i) calclik_total(problem, thetas[i, ]), 0)
      expect_equal(evaluate_points(problem, thetas), expected, tolerance = 1e-12, info = label)
      # With it (the default), to the accuracy of integrations at the default
      # tolerances of 1e-6: the log-likelihoods move by about 1e-7 relative.
      structured <- prepare(case$model, case$data, method, case$omega)
      expect_equal(evaluate_points(structured, thetas), expected, tolerance = 1e-5, info = label)
    }
  }
  expect_length(prepare(lv_model(), replicated, "restarting", 200L)$series, 2L)
})

test_that("the values do not depend on the number of threads, to the last bit", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  replicated <- rbind(cbind(counts[1:20, ], series = 1), cbind(counts[21:40, ], series = 2),
                      cbind(counts[41:61, ], series = 3))
  set.seed(7)
  thetas <- exp(log(lv_rates) + matrix(rnorm(11 * 3, sd = 0.2), 11, 3, byrow = TRUE))
  colnames(thetas) <- names(lv_rates)
  for (method in c("restarting", "non-restarting", "molecules")) {
    problem <- prepare(lv_model(), replicated, method, 200L)
    by_threads <- lapply(c(1L, 2L, 4L), function(threads) {
      withr::local_options(tovi.threads = threads)
      evaluate_points(problem, thetas)
    })
    expect_identical(by_threads[[2]], by_threads[[1]], info = method)
    expect_identical(by_threads[[3]], by_threads[[1]], info = method)
    # And the same as one point at a time.
    one_by_one <- vapply(seq_len(nrow(thetas)), function(i)
      evaluate_likelihood(problem, thetas[i, ]), 0)
    expect_identical(by_threads[[1]], one_by_one, info = method)
  }
})

test_that("a point that cannot be evaluated is -Inf with its message, the others are values", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  problem <- prepare(lv_model(), counts, "restarting", 200L)
  # calclik's integrations, so that the failures are calclik's own.
  problem$structured <- FALSE
  # A negative rate, whose propensity is negative where the prey are not
  # (an error where a single point is evaluated, NaN among many); one so
  # large that the solver gives up; and a birth rate so large
  # that the LNA predicts the prey gone at t = 0.5 with no variance left,
  # which the 158 prey observed there contradict (calclik, which scores the
  # rounding left in that variance, finds the covariance not positive
  # definite).
  undefined <- c(birth = -0.5, predation = 0.5, death = 0.3)
  unsolvable <- c(birth = 1e300, predation = 0.5, death = 0.3)
  extinct <- c(birth = 1e5, predation = 0.5, death = 0.3)
  thetas <- rbind(lv_rates, undefined, lv_rates * 1.1, unsolvable, lv_rates * 0.9, extinct)
  failing <- c(2L, 4L, 6L)
  for (threads in c(1L, 3L)) {
    withr::local_options(tovi.threads = threads)
    values <- expect_silent(evaluate_points(problem, thetas))
    good <- c(1L, 3L, 5L)
    expect_identical(as.vector(values[good]),
                     vapply(good, function(i) evaluate_likelihood(problem, thetas[i, ]), 0))
    expect_identical(as.vector(values[failing]), c(NaN, -Inf, -Inf))
    errors <- attr(values, "errors")
    expect_identical(is.na(errors), c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE))
    # The words of the same failure through calclik (the rate law's and the
    # solver's), and the one warning of a single evaluation.
    for (i in c(2L, 4L))
      expect_identical(errors[[i]], tryCatch(calclik_total(problem, thetas[i, ]),
                                             error = conditionMessage))
    expect_warning(value <- evaluate_likelihood(problem, thetas[4L, ]), errors[[4]], fixed = TRUE,
                   class = "tovi_warning_evaluation")
    expect_identical(value, -Inf)
    expect_error(evaluate_likelihood(problem, thetas[2L, ]), errors[[2]], fixed = TRUE,
                 class = "tovi_error_rate_law")
    expect_match(errors[[2]], "^the rate of reaction birth is -0.37[0-9]* at t = ")
    expect_match(errors[[4]], "^the integration from t = 0 stopped")
    # The predicted mean is what rounding leaves of the prey (about 1e-18),
    # which the order of the sums in the generated equations decides.
    expect_match(errors[[6]], paste(
      "^the log-likelihood is -Inf at the parameters \\(1e\\+05, 5e-01, 3e-01\\): the",
      "observation at t = 0.5 contradicts the LNA prediction: species prey has variance 0",
      "\\(observed 158, predicted mean -?[0-9.]+e-1[0-9]; the interval starts at t = 0\\)$"))
    expect_warning(evaluate_likelihood(problem, extinct), errors[[6]], fixed = TRUE,
                   class = "tovi_warning_evaluation")
  }

  # Asked quietly, the problem writes nothing: the values where every point
  # has one, and NULL as soon as one has not.
  pointer <- tovi:::native_problem(problem)
  quiet <- function(rows) {
    points <- matrix(as.double(t(thetas[rows, , drop = FALSE])), nrow = 3L)
    .Call(tovi:::C_tovi_problem_loglik, pointer, points, 2L, NA, NULL)
  }
  expect_silent(good_values <- quiet(c(1L, 3L, 5L)))
  expect_identical(good_values, as.vector(values[c(1L, 3L, 5L)]))
  for (rows in list(2L, 4L, 6L, 1:6))
    expect_null(expect_silent(quiet(rows)))

  # A problem for the filter (noisy counts) gives the same answers at its
  # points together as one by one.
  noisy <- prepare(lv_model(), counts, "restarting", 200L, noise = 2)
  expect_identical(noisy$kind, "filter")
  values <- evaluate_points(noisy, thetas[c(1L, 4L, 3L), ])
  expect_identical(as.vector(values[c(1L, 3L)]),
                   c(evaluate_likelihood(noisy, thetas[1, ]), evaluate_likelihood(noisy, thetas[3, ])))
  expect_identical(attr(values, "errors")[[2]],
                   tryCatch(evaluate_likelihood(noisy, thetas[4, ]), warning = conditionMessage))
})

test_that("the solver's messages of the points that have values make one warning", {
  model <- reactions(grow = "0 -> A", decay = "A -> 0")
  # So far from time 0 that the solver's first steps are below the spacing
  # of the times: it says so, and goes on.
  data <- data.frame(time = 1e14 + c(0, 100, 200), A = c(10, 12, 11))
  expect_warning(problem <- prepare(model, data, "restarting", 1L), "significant digits",
                 class = "tovi_warning_solver")
  # One dense run per interval, as calclik makes them, so that the counts
  # of the message are calclik's.
  problem$structured <- FALSE
  rates <- c(grow = 0.1, decay = 0.01)
  expect_warning(single <- evaluate_likelihood(problem, rates),
                 "step size underflowed at t = 1e\\+14 \\(h = 0.005\\) \\(4 times\\)",
                 class = "tovi_solver_warning")
  # A point with messages is not given quietly, and nothing is written.
  expect_null(expect_silent(
    .Call(tovi:::C_tovi_problem_loglik, tovi:::native_problem(problem), unname(rates), 1L, NA,
          NULL)))
  withr::local_options(tovi.threads = 2L)
  expect_warning(values <- evaluate_points(problem, rbind(rates, rates)),
                 "step size underflowed at t = 1e\\+14 \\(h = 0.005\\) \\(8 times\\)",
                 class = "tovi_solver_warning")
  expect_identical(as.vector(values), c(single, single))
})

test_that("the entry points name the argument they refuse", {
  model <- lv_model()
  deriv <- tovi:::model_symbols(model)$lna$address
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  one <- tovi:::model_observations(model, counts)[[1]]
  series <- list(one$times, one$counts)
  good <- list(model = deriv, jacobian = NULL, autonomous = TRUE, npar = 3L, neq = 7L, system_size = 200L,
               rtol = 1e-6, atol = 1e-6 / 200, series = list(series), species = 1:2, method = 1L,
               constants = NULL, inputs = NULL)
  build <- function(...) {
    args <- good
    changes <- list(...)
    args[names(changes)] <- changes
    do.call(.Call, c(list(tovi:::C_tovi_problem_new), unname(args)))
  }
  expect_true(.Call(tovi:::C_tovi_problem_ready, build()))
  refused <- list(
    list(list(model = 1), "'model' must be an external pointer"),
    list(list(jacobian = "f"), "'jacobian' must be an external pointer"),
    list(list(jacobian = getNativeSymbolInfo("calclik", "tovi")$address),
         "'jacobian' is the address of a routine of the tovi library itself"),
    list(list(autonomous = NA), "'autonomous' must be TRUE or FALSE"),
    list(list(npar = -1L), "'npar' must be at least 0"),
    list(list(npar = 3), "'npar' must be an integer"),
    list(list(system_size = 0L), "'system_size' must be at least 1"),
    list(list(rtol = 2), "'rtol' is 2"),
    list(list(atol = NA_real_), "'atol' must not be NA"),
    list(list(species = c(1, 2)), "'species' must be an integer vector"),
    list(list(species = integer()), "'species' must be an integer vector"),
    list(list(species = c(1L, 3L)), "'species' element 2 must be a column of every series' counts (1 to 2)"),
    list(list(inputs = list(list(c(2, 1), double(9)))), "'breaks' must be finite and increasing"),
    list(list(inputs = list(list(1, double(5)))), "the same count of numbers for each of the 2"),
    list(list(inputs = list()), "'inputs' must be NULL or a list of 1 pieces"),
    list(list(species = c(NA, 2L)), "'species' element 1 must be a column"),
    list(list(neq = 9L), "'neq' is 9 but 2 species"),
    list(list(species = 1L), "'neq' is 7 but 1 species need n(n+5)/2 = 3 equations"),
    list(list(method = 2L), "'method' must be one of the method codes 0, 1, 3 and 4, not 2"),
    list(list(series = series), "'series' element 1 must be a list of its times and its counts"),
    list(list(series = one$counts), "'series' must be a list"),
    list(list(series = list()), "'series' must hold at least one series"),
    list(list(series = list(series, list(one$times))),
         "'series' element 2 must be a list of its times and its counts"),
    list(list(series = list(list(as.integer(one$times), one$counts))),
         "'series' element 1: the times must be a double vector"),
    list(list(series = list(list(one$times[-1], one$counts))),
         "'series' element 1: the counts must be a double matrix with a row per time (60)"),
    list(list(series = list(list(one$times, as.vector(one$counts)))),
         "'series' element 1: the counts must be a double matrix"),
    list(list(constants = 1), "'constants' must be NULL or a list of 1 double vectors"),
    list(list(constants = list(1L)), "'constants' element 1 must be a double vector"),
    list(list(constants = list(NA_real_)), "'constants' element 1 must hold finite values")
  )
  for (case in refused)
    expect_error(do.call(build, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])

  problem <- build()
  loglik <- function(problem = build(), points = lv_rates, threads = 1L, strict = TRUE)
    .Call(tovi:::C_tovi_problem_loglik, problem, points, threads, strict, NULL)
  expect_equal(loglik(points = unname(lv_rates)),
               calclik_total(prepare(model, counts, "restarting", 200L), lv_rates),
               tolerance = 1e-12)
  calls <- list(
    list(list(problem = deriv), "'problem' must be a likelihood problem"),
    list(list(problem = unserialize(serialize(problem, NULL))), "'problem' is a null pointer"),
    list(list(points = 1:3), "'points' must be a double matrix"),
    list(list(points = c(0.5, 0.5)), "'points' must hold the 3 parameters of one point"),
    list(list(points = matrix(0.5, 2, 4)), "'points' must have one row per parameter (3), not 2"),
    list(list(threads = 0L), "'threads' must be at least 1"),
    list(list(threads = 2), "'threads' must be an integer"),
    list(list(strict = "yes"), "'strict' must be TRUE, FALSE or NA")
  )
  for (case in calls)
    expect_error(do.call(loglik, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  expect_identical(loglik(points = matrix(0.5, 3, 0)), double(0))
})

test_that("the thread count comes from the option or the environment and is checked", {
  thread_count <- tovi:::thread_count
  withr::local_envvar(TOVI_THREADS = NA)
  withr::local_options(tovi.threads = NULL)
  expect_true(thread_count() %in% 1:2)
  withr::with_envvar(c(TOVI_THREADS = "3"), expect_identical(thread_count(), 3L))
  withr::with_envvar(c(TOVI_THREADS = "3"),
                     withr::with_options(list(tovi.threads = 5), expect_identical(thread_count(), 5L)))
  for (bad in list(0, 1.5, "2", c(1, 2), NA, -1))
    withr::with_options(list(tovi.threads = bad),
                        expect_error(thread_count(), "option 'tovi.threads' must be a positive whole"))
  for (bad in c("two", "0", "1.5", "-2"))
    withr::with_envvar(c(TOVI_THREADS = bad),
                       expect_error(thread_count(), "TOVI_THREADS must be a positive whole"))
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  withr::with_options(list(tovi.threads = 0),
                      expect_error(lna_loglik(lv_model(), counts, lv_rates, system_size = 200),
                                   "tovi.threads"))
})

test_that("a problem restored by readRDS() makes its native part again", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  problem <- prepare(lv_model(), counts, "non-restarting", 200L)
  value <- evaluate_likelihood(problem, lv_rates)
  file <- tempfile(fileext = ".rds")
  saveRDS(problem, file)
  restored <- readRDS(file)
  expect_false(.Call(tovi:::C_tovi_problem_ready, restored$native$pointer))
  expect_identical(evaluate_likelihood(restored, lv_rates), value)
  expect_true(.Call(tovi:::C_tovi_problem_ready, restored$native$pointer))

  # In a new session, where the model's library is loaded afresh as well.
  outcome <- run_children(
    sprintf("problem <- readRDS('%s'); c(tovi:::evaluate_likelihood(problem, c(birth = 0.5, predation = 0.5, death = 0.3)), tovi:::evaluate_points(problem, rbind(c(birth = 0.5, predation = 0.5, death = 0.3), c(birth = 0.6, predation = 0.5, death = 0.3))))",
            file),
    setup = sprintf("options(tovi.cache_dir = '%s')", getOption("tovi.cache_dir")))
  expect_identical(outcome$outcome, "value", info = outcome$message)
  # On the workers of a cluster, which receive the problem serialised.
  cluster <- local_cluster()
  remote <- parallel::clusterCall(cluster, function(problem, rates) {
    library(tovi)
    tovi:::evaluate_likelihood(problem, rates)
  }, problem, lv_rates)
  expect_identical(remote, list(value, value))
  expect_identical(outcome$value[[1]],
                   c(value, value, evaluate_likelihood(problem, c(birth = 0.6, predation = 0.5,
                                                                  death = 0.3))))
})

test_that("lna_loglik() keeps the last problem while model, data and settings stay the same", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  lv <- lv_model()
  first <- lna_loglik(lv, counts, lv_rates, system_size = 200)
  kept <- tovi:::last_loglik$problem
  expect_identical(lna_loglik(lv, counts, lv_rates * 1.1, system_size = 200),
                   evaluate_likelihood(kept, lv_rates * 1.1))
  expect_identical(tovi:::last_loglik$problem, kept)
  # Any change makes a new one, with the value it should have.
  changed <- counts
  changed$prey[10] <- changed$prey[10] + 1
  cases <- list(list(data = changed), list(system_size = 100), list(method = "non-restarting"),
                list(rtol = 1e-8))
  for (case in cases) {
    args <- utils::modifyList(list(model = lv, data = counts, parameters = lv_rates,
                                   system_size = 200), case)
    value <- do.call(lna_loglik, args)
    expect_false(identical(tovi:::last_loglik$problem, kept), info = names(case))
    fresh <- do.call(prepare, list(args$model, args$data,
                                   if (is.null(args$method)) "restarting" else args$method,
                                   args$system_size,
                                   rtol = if (is.null(args$rtol)) 1e-6 else args$rtol))
    expect_identical(value, evaluate_likelihood(fresh, lv_rates), info = names(case))
  }
  expect_identical(lna_loglik(lv, counts, lv_rates, system_size = 200), first)
})

test_that("an interrupt stops the worker threads and the session goes on", {
  lines <- interrupted_lv_evaluation(
    "problem <- tovi:::prepare_likelihood(lv, counts, 'by-interval', 200L)",
    run = "tovi:::evaluate_points(problem, many)")
  expect_identical(trimws(lines[3]), "interrupted")
  problem <- prepare(lv_model(), read.csv(tovi_example("lotka_volterra.csv")), "by-interval",
                     200L)
  expect_identical(as.numeric(strsplit(trimws(lines[4]), " +")[[1]]),
                   rep(evaluate_likelihood(problem, lv_rates), 4))
})

test_that("fits take their gradients and Hessians from points evaluated together", {
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  lv <- lv_model()
  settings <- tovi:::fit_control(list(), "bfgs")
  problem <- prepare(lv, counts, "restarting", 200L, rtol = settings$rtol, atol = settings$atol)
  objective <- tovi:::fit_objective(problem, names(lv_rates), numeric(0), settings, 0L)
  beta <- log(c(birth = 0.45, predation = 0.55, death = 0.3))
  # The central differences of single evaluations, to the bit.
  h <- settings$gradient_step
  single <- vapply(seq_along(beta), function(i) {
    up <- down <- beta
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    (objective$value(up) - objective$value(down)) / (2 * h)
  }, 0)
  expect_identical(objective$gradient(beta), single)
  f0 <- objective$value(beta)
  expect_identical(
    tovi:::numerical_hessian(objective$value, beta, 0.01, f0, many = objective$values),
    tovi:::numerical_hessian(objective$value, beta, 0.01, f0))
  # Points the likelihood has no value at are +Inf to the optimiser, and
  # the reason is kept: here the step budget that the good points before
  # set, which the stiff LNA at a birth rate of 1e5 overruns.
  values <- objective$values(rbind(beta, log(c(1e5, 0.5, 0.3))))
  expect_identical(values[2], Inf)
  expect_match(objective$state$last_error, "at the parameters \\(1e\\+05, .*used up its step budget")
  expect_gt(objective$state$failed_steps, 0)
  # Without a budget the point is integrated through, to the observation
  # that contradicts it. One point alone, where the likelihood warns, is the
  # same to the optimiser, quietly.
  unbudgeted <- tovi:::fit_objective(problem, names(lv_rates), numeric(0),
                                     modifyList(settings, list(step_budget = Inf)), 0L)
  expect_identical(unbudgeted$value(beta), objective$value(beta))
  expect_identical(expect_silent(unbudgeted$value(log(c(1e5, 0.5, 0.3)))), Inf)
  expect_match(unbudgeted$state$last_error, "contradicts the LNA prediction: species prey")
  expect_gt(unbudgeted$state$failed_steps, objective$state$failed_steps)

  # The estimates are those of optim() on calclik's log-likelihood with the
  # same gradient, to the optimiser's tolerance.
  fit <- lna_fit(lv, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
                 system_size = 200, multistart = 1)
  before <- function(b) tryCatch(
    -calclik_total(problem, stats::setNames(exp(b), names(lv_rates))),
    error = function(e) Inf)
  reference <- stats::optim(log(c(0.4, 0.4, 0.4)), before, function(b)
    vapply(seq_along(b), function(i) {
      up <- down <- b
      up[i] <- up[i] + h
      down[i] <- down[i] - h
      (before(up) - before(down)) / (2 * h)
    }, 0), method = "BFGS", control = list(reltol = 1e-10, maxit = 1000))
  expect_equal(unname(log(coef(fit))), reference$par, tolerance = 1e-6)
  # The fit integrates in the block structure of the LNA, calclik densely;
  # at the fit's tolerances of 1e-8 the two agree to about 1e-9.
  expect_equal(fit$loglik, -reference$value, tolerance = 1e-8)
})
