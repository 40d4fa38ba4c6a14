# simulate() for tovi models: exact paths against an independent direct
# method and against exact distributions, both methods against the LNA
# moments, reproducibility, the data layout, and the errors.
#
# Statistical checks use fixed seeds, so each is one deterministic outcome;
# the tolerances are set from the sampling error of the number of paths and
# each comment says which fault they are meant to catch.

lotka_volterra <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}
lv_rates <- c(birth = 0.5, predation = 0.5, death = 0.3)

# The simulated counts of one time as a matrix, one row per series.
counts_at <- function(paths, time, species) {
  as.matrix(paths[paths$time == time, species, drop = FALSE])
}

# Gillespie's direct method in R with the same draws in the same order as
# the compiled one (exp_rand, then unif_rand, per event) but a linear search
# over the propensities and propensities written out by hand from the
# stoichiometry: c1 X1, c2 X1 X2 with c2 = k2 / omega, c3 X2.
lv_direct_method <- function(rates, omega, x, times) {
  c <- rates * omega^(1 - c(1, 2, 1))
  change <- cbind(c(1, 0), c(-1, 1), c(0, -1))
  out <- matrix(NA_real_, length(times), 2)
  out[1, ] <- x
  attr(out, "events") <- 0
  t <- times[1]
  k <- 2
  while (k <= length(times)) {
    a <- c(c[1] * x[1], c[2] * x[1] * x[2], c[3] * x[2])
    total <- sum(a)
    t_next <- if (total > 0) t + rexp(1) / total else Inf
    while (k <= length(times) && times[k] < t_next) {
      out[k, ] <- x
      k <- k + 1
    }
    if (k > length(times)) break
    u <- runif(1) * total
    x <- x + change[, which(u < cumsum(a))[1]]
    attr(out, "events") <- attr(out, "events") + 1
    t <- t_next
  }
  out
}

test_that("exact paths are event for event those of an independent direct method", {
  lv <- lotka_volterra()
  times <- c(0, 0.01, 0.013, seq(0.5, 6, by = 0.5))
  set.seed(11)
  paths <- simulate(lv, nsim = 3, times = times, parameters = lv_rates,
                    initial = c(prey = 30, predator = 25), system_size = 40)
  after_simulate <- runif(1)
  set.seed(11)
  reference <- lapply(1:3, function(s) lv_direct_method(lv_rates, 40, c(30, 25), times))
  after_reference <- runif(1)
  expect_identical(unname(as.matrix(paths[, c("prey", "predator")])),
                   do.call(rbind, lapply(reference, function(x) x[, ])))
  expect_identical(attr(paths, "events"), vapply(reference, attr, 0, "events"))
  expect_identical(paths$series, rep(1:3, each = length(times)))
  expect_identical(paths$time, rep(times, 3))
  # Both took the same number of draws: the generator state was written back.
  expect_identical(after_simulate, after_reference)
})

test_that("immigration-death settles to Poisson(k omega / d) counts", {
  # 0 -> A at k = 1 on the concentration scale is c = k omega = 10 molecules
  # per unit time at omega = 10: the stationary counts are Poisson(20).
  # Dropping the omega^(1 - order) factor of the zero-order reaction would
  # give Poisson(2). From A = 20 the law at t = 20 is Poisson(20) up to a
  # binomial remainder of weight exp(-10).
  model <- reactions(k = "0 -> A", d = "A -> 0")
  n <- 4000
  paths <- simulate(model, nsim = n, seed = 3, times = c(0, 20), parameters = c(k = 1, d = 0.5),
                    initial = c(A = 20), system_size = 10)
  x <- counts_at(paths, 20, "A")[, 1]
  # Standard errors for n Poisson(20) draws: mean sqrt(20 / n) = 0.071,
  # variance sqrt((2 * 20^2 + 20) / n) = 0.45; four of them each.
  expect_lt(abs(mean(x) - 20), 4 * sqrt(20 / n))
  expect_lt(abs(var(x) - 20), 4 * sqrt((2 * 20^2 + 20) / n))
  # Chi-squared goodness of fit on cells with at least 5 expected counts.
  breaks <- c(-Inf, 10:30, Inf)
  observed <- table(cut(x, breaks, right = TRUE))
  expected <- diff(ppois(breaks, 20))
  expect_gt(min(expected * n), 5)
  expect_gt(suppressWarnings(chisq.test(observed, p = expected)$p.value), 0.001)
})

# The law of B at time t for 2 A <-> B from A = a0, B = 0: the chemical
# master equation on B = 0 ... a0 %/% 2 (A = a0 - 2 B is conserved, so the
# state space is closed). bind fires at c A (A - 1) / 2 with c = k / omega;
# halve = FALSE leaves out the 1/2, the fault the test must catch.
dimerisation_law <- function(a0, bind, unbind, omega, t, halve = TRUE) {
  top <- a0 %/% 2
  Q <- matrix(0, top + 1, top + 1)
  for (b in 0:top) {
    a <- a0 - 2 * b
    forward <- if (b < top) bind / omega * a * (a - 1) / (if (halve) 2 else 1) else 0
    backward <- unbind * b
    if (b < top) Q[b + 1, b + 2] <- forward
    if (b > 0) Q[b + 1, b] <- backward
    Q[b + 1, b + 1] <- -(forward + backward)
  }
  drop(c(1, rep(0, top)) %*% matrix_exponential(Q * t))
}

test_that("reversible dimerisation matches the master equation at a fixed time", {
  model <- reactions(bind = "2 A -> B", unbind = "B -> 2 A")
  n <- 4000
  paths <- simulate(model, nsim = n, seed = 5, times = c(0, 0.5),
                    parameters = c(bind = 1, unbind = 1), initial = c(A = 10, B = 0),
                    system_size = 2)
  at <- counts_at(paths, 0.5, c("A", "B"))
  expect_true(all(at[, "A"] + 2 * at[, "B"] == 10))
  observed <- tabulate(at[, "B"] + 1, nbins = 6)
  exact <- dimerisation_law(10, 1, 1, 2, 0.5)
  faulty <- dimerisation_law(10, 1, 1, 2, 0.5, halve = FALSE)
  expect_equal(sum(exact), 1, tolerance = 1e-12)
  # Every cell expects at least 8 paths, so the chi-squared law holds. The
  # exact law is accepted at the 0.1 % level; the law without the 1/2
  # (binding twice as fast) is off by a statistic near 2400 on 5 degrees of
  # freedom at these n, so a propensity with that fault cannot pass.
  expect_gt(min(exact * n), 5)
  statistic <- function(p) sum((observed - n * p)^2 / (n * p))
  expect_lt(statistic(exact), qchisq(0.999, 5))
  expect_gt(statistic(faulty), qchisq(0.999, 5))
})

# Simulated means and covariances of the counts at each later time against
# the LNA of lna_trajectory(): means within tol_mean of the LNA mean
# (relative), covariances within tol_cov of the LNA covariance, relative to
# the geometric mean of the two variances involved.
expect_lna_moments <- function(model, paths, initial, times, parameters, omega, tol_mean,
                               tol_cov) {
  lna <- lna_trajectory(model, initial = initial, times = times, parameters = parameters,
                        system_size = omega)
  for (k in seq_along(times)[-1]) {
    x <- counts_at(paths, times[k], model$species)
    expect_lt(max(abs(colMeans(x) / lna$mean[k, ] - 1)), tol_mean)
    V <- lna$covariance[, , k]
    scale <- sqrt(outer(diag(V), diag(V)))
    expect_lt(max(abs(cov(x) - V) / scale), tol_cov)
  }
}

test_that("at a large system size exact paths approach the LNA moments", {
  # Lotka-Volterra at omega = 2000 over two time units, before the cycle
  # spreads the paths: the LNA mean is exact to O(1) counts of about 1500
  # and the covariance to O(omega^-1/2). 4000 paths give the means to 0.05 %
  # and the covariances to about 2 % (one standard error), so 0.5 % and 10 %
  # leave room for the LNA's own error while a wrong omega^(1 - order)
  # factor (a predation rate off by a factor omega) or a covariance off by a
  # factor 2 fails.
  lv <- lotka_volterra()
  times <- c(0, 1, 2)
  initial <- c(prey = 1500, predator = 1600)
  paths <- simulate(lv, nsim = 4000, seed = 21, times = times, parameters = lv_rates,
                    initial = initial, system_size = 2000)
  expect_lna_moments(lv, paths, initial, times, lv_rates, 2000, 0.005, 0.1)

  # Two-stage gene expression is linear, so the LNA moments are exact at any
  # size: only sampling error remains (0.3 % on the means and 2 to 3 % on
  # the covariances at 4000 paths).
  gene <- reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                    translation = "M -> M + P", protein_decay = "P -> 0")
  rates <- c(transcription = 1, mrna_decay = 1, translation = 2, protein_decay = 0.5)
  times <- c(0, 1, 4)
  initial <- c(M = 50, P = 0)
  paths <- simulate(gene, nsim = 4000, seed = 22, times = times, parameters = rates,
                    initial = initial, system_size = 100)
  expect_lna_moments(gene, paths, initial, times, rates, 100, 0.015, 0.1)

  # LNA paths restart the LNA from each draw; for a linear network that is
  # the same Gaussian process, so their moments match the trajectory's too.
  lna_paths <- simulate(gene, nsim = 4000, seed = 23, times = times, parameters = rates,
                        initial = initial, system_size = 100, method = "lna", counts = FALSE)
  expect_lna_moments(gene, lna_paths, initial, times, rates, 100, 0.015, 0.1)
})

test_that("set.seed() and seed reproduce both methods and follow stats::simulate", {
  lv <- lotka_volterra()
  run <- function(...) simulate(lv, nsim = 4, times = seq(0, 10, by = 0.5),
                                parameters = lv_rates, initial = c(prey = 150, predator = 160),
                                system_size = 200, ...)
  for (method in c("gillespie", "lna")) {
    set.seed(1)
    before <- .Random.seed
    a <- run(method = method)
    set.seed(1)
    b <- run(method = method)
    expect_identical(a, b)
    # With seed = NULL the attribute is the generator state before the call.
    expect_identical(attr(a, "seed"), before)
    c7 <- run(method = method, seed = 7)
    d7 <- run(method = method, seed = 7)
    expect_identical(c7, d7)
    expect_false(isTRUE(all.equal(c7[, 3:4], a[, 3:4])))
    expect_identical(attr(c7, "seed"), structure(7, kind = as.list(RNGkind())))
  }
  # A given seed leaves the caller's stream where it was.
  set.seed(2)
  state <- .Random.seed
  run(seed = 7)
  expect_identical(.Random.seed, state)
})

test_that("the output goes straight into lna_loglik(), one series or many", {
  lv <- lotka_volterra()
  counts <- read.csv(tovi_example())
  for (method in c("gillespie", "lna")) {
    paths <- simulate(lv, nsim = 3, seed = 9, times = counts$time, parameters = lv_rates,
                      initial = unlist(counts[1, c("prey", "predator")]), system_size = 200,
                      method = method)
    expect_named(paths, c("series", "time", "prey", "predator"))
    expect_identical(dim(paths), c(3L * nrow(counts), 4L))
    expect_true(all(paths$prey == round(paths$prey) & paths$prey >= 0))
    total <- lna_loglik(lv, paths, lv_rates, system_size = 200)
    parts <- vapply(1:3, function(s) {
      lna_loglik(lv, paths[paths$series == s, -1], lv_rates, system_size = 200)
    }, numeric(1))
    expect_equal(total, sum(parts))
    expect_true(is.finite(total))
  }
})

test_that("a fit to 20 simulated Lotka-Volterra series recovers the rates", {
  # 20 series of 61 rows pin each rate to about 2 % (half-width of the 95 %
  # limits), so the limits must hold the true rates and be that narrow: a
  # simulation on the wrong scale (a predation constant off by omega, a
  # missing factor of a reaction) would put the estimates far outside.
  lv <- lotka_volterra()
  paths <- simulate(lv, nsim = 20, seed = 1, times = seq(0, 30, by = 0.5),
                    parameters = lv_rates, initial = c(prey = 150, predator = 160),
                    system_size = 200)
  fit <- lna_fit(lv, paths, start = c(birth = 0.4, predation = 0.4, death = 0.4),
                 system_size = 200)
  limits <- confint(fit)[names(lv_rates), ]
  expect_true(all(limits[, 1] < lv_rates & lv_rates < limits[, 2]))
  expect_true(all(limits[, 2] - limits[, 1] < 0.1 * lv_rates))
})

test_that("a thousand paths of the bundled example come back whole and distinct", {
  lv <- lotka_volterra()
  counts <- read.csv(tovi_example())
  for (method in c("gillespie", "lna")) {
    paths <- simulate(lv, nsim = 1000, seed = 4, times = counts$time, parameters = lv_rates,
                      initial = c(prey = 150, predator = 160), system_size = 200,
                      method = method)
    expect_identical(nrow(paths), 1000L * nrow(counts))
    expect_false(anyNA(paths))
    expect_gt(length(unique(paths$prey[paths$time == 30])), 100)
  }
})

test_that("rate laws are simulated with omega a(X / omega)", {
  # Michaelis-Menten degradation at saturation is a constant rate vmax omega
  # while S >> km omega: from S = 5000 at omega = 10 and vmax = 20, km = 0.01,
  # S falls by close to 200 per unit time, Poisson in count. A propensity
  # without the omega factors would fall by 20.
  model <- reactions(reaction("S -> 0", rate = "vmax * S / (km + S)"))
  paths <- simulate(model, nsim = 500, seed = 8, times = c(0, 1),
                    parameters = c(vmax = 20, km = 0.01), initial = c(S = 5000),
                    system_size = 10)
  drop <- 5000 - counts_at(paths, 1, "S")[, 1]
  expect_lt(abs(mean(drop) - 200 * 5000 / (5000 + 0.1)), 4 * sqrt(200 / 500))

  # A law of numbers alone has no parameters to give: 0 -> A at 3 omega,
  # Poisson(30) counts at t = 1 (without omega, Poisson(3)).
  constant <- reactions(reaction("0 -> A", rate = "3"))
  made <- simulate(constant, nsim = 400, seed = 2, times = c(0, 1), initial = c(A = 0),
                   system_size = 10)
  expect_lt(abs(mean(made$A[made$time == 1]) - 30), 4 * sqrt(30 / 400))
})

test_that("bad arguments and impossible paths are errors that say what went wrong", {
  lv <- lotka_volterra()
  good <- list(lv, nsim = 2, times = 0:3, parameters = lv_rates,
               initial = c(prey = 10, predator = 10), system_size = 10)
  call_with <- function(...) {
    arguments <- utils::modifyList(good, list(...))
    do.call(simulate, arguments)
  }
  cases <- list(
    list(list(nsim = 0), "'nsim' must be a whole number"),
    list(list(nsim = 1.5), "'nsim' must be a whole number"),
    list(list(times = c(0, 2, 1)), "'times' must increase"),
    list(list(times = c(0, NA)), "'times' must be finite"),
    list(list(initial = c(prey = 10.5, predator = 10)), "whole counts.*prey is 10.5"),
    list(list(initial = c(prey = -1, predator = 10)), "'initial'.*non-negative"),
    list(list(initial = c(prey = 1, wolf = 1)), "'initial' names wolf"),
    list(list(parameters = c(birth = 1, death = 1)), "'parameters' lacks parameter predation"),
    list(list(method = "tau"), "'method' must be one of \"gillespie\", \"lna\", not \"tau\""),
    list(list(system_size = 0.5), "'system_size' must be a whole number"),
    list(list(max_events = NA), "'max_events' must be a number"),
    list(list(seed = "a"), "'seed' must be NULL or one number"),
    list(list(counts = NA, method = "lna"), "'counts' must be TRUE or FALSE"),
    list(list(rtol = 0, method = "lna"), "'rtol' must be a number above 0"),
    list(list(sytem_size = 10), "has no argument 'sytem_size'")
  )
  for (case in cases)
    expect_error(do.call(call_with, case[[1]]), case[[2]], class = "tovi_error_argument")
  expect_error(simulate(lv, times = 0:1, parameters = lv_rates), "'initial' must give",
               class = "tovi_error_argument")

  file <- tempfile(fileext = ".c")
  writeLines(lv$source, file)
  hand <- compile_model(file, species = c("prey", "predator"), parameters = names(lv_rates),
                        name = "tovi_lna")
  expect_error(simulate(hand, times = 0:1, parameters = lv_rates, initial = c(10, 10)),
               "hand-written LNA equations")

  # LNA paths may start from fractional counts.
  expect_silent(call_with(initial = c(prey = 10.5, predator = 10), method = "lna"))

  # The cap on events names the series and the time it was reached at.
  expect_error(call_with(max_events = 50, system_size = 100,
                         initial = c(prey = 100, predator = 100)),
               "series 1 reached max_events = 50 events at time [0-9.e-]+, before the requested time")
  # A rate law that lets a reaction fire without molecules would drive a
  # count below zero; a law that turns negative is refused as it is.
  leak <- reactions(reaction("A -> 0", rate = "k"))
  expect_error(simulate(leak, seed = 1, times = c(0, 100), parameters = c(k = 1),
                        initial = c(A = 2)),
               "in series 1 at time [0-9.]+ reaction reaction1 would take A to -1")
  turning <- reactions(supply = "0 -> A", reaction("0 -> B", rate = "k * (2 - A)"))
  expect_error(simulate(turning, seed = 1, times = c(0, 100), parameters = c(supply = 1, k = 1),
                        initial = c(A = 0, B = 0)),
               "propensity of reaction reaction2 is -[0-9]")
  grow <- reactions(k = "0 -> A")
  expect_error(simulate(grow, seed = 1, times = c(0, 10), parameters = c(k = 1),
                        initial = c(A = 2^53 - 1)),
               "would take A to 9007199254740992; counts must stay at least 0 and below 2\\^53")

  # A path that runs out of reactions keeps its last state: no error, no
  # draws after the last event.
  decay <- reactions(d = "A -> 0")
  gone <- simulate(decay, seed = 1, times = c(0, 1e3, 1e6), parameters = c(d = 1),
                   initial = c(A = 3))
  expect_identical(gone$A, c(3, 0, 0))

  # A network with a conservation law is sampled on its independent
  # species: every draw keeps A + 2 B at its initial total.
  dimer <- reactions(bind = "2 A -> B", unbind = "B -> 2 A")
  paths <- simulate(dimer, nsim = 3, seed = 1, times = c(0, 0.5, 1),
                    parameters = c(bind = 1, unbind = 1), initial = c(A = 100, B = 0),
                    system_size = 100, method = "lna", counts = FALSE)
  expect_equal(paths$A + 2 * paths$B, rep(100, 9), tolerance = 1e-12)
  expect_true(all(paths$B[paths$time > 0] > 0))
})

test_that("the entry points check every argument themselves", {
  # simulate() passes only checked values; the entry points must still refuse
  # what would read outside an array or call through a bad pointer.
  model <- reactions(k = "0 -> A", d = "A -> 0")
  symbols <- tovi:::model_symbols(model)
  good <- list(propensity = symbols$propensity$address, initial = 5, times = c(0, 1),
               nsim = 1L, constants = c(1, 1), parameters = c(1, 1), omega = 1,
               change_start = c(0L, 1L, 2L), change_species = c(0L, 0L),
               change_delta = c(1, -1), depends_start = c(0L, 0L, 1L), depends = 1L,
               max_events = 100, species_names = "A", reaction_names = c("k", "d"),
               breaks = double(), numbers = double(), events = NULL, varying = NULL,
               bound = NULL)
  gillespie <- function(...) do.call(.Call, c(list(tovi:::C_simulate_gillespie),
                                              unname(utils::modifyList(good, list(...)))))
  expect_identical(dim(matrix(gillespie(), 2)), c(2L, 1L))
  cases <- list(
    list(list(propensity = 1), "'propensity' must be an external pointer"),
    list(list(propensity = methods::new("externalptr")), "'propensity' is a null pointer"),
    list(list(initial = 1.5), "'initial' must hold whole counts"),
    list(list(times = c(1, 0)), "'times' must increase"),
    list(list(nsim = 0L), "'nsim' must be at least 1"),
    list(list(constants = c(1, -1)), "'constants' must be finite and non-negative"),
    list(list(change_species = c(0L, 1L)), "'change_species' must hold 0-based indices below 1"),
    list(list(change_start = c(0L, 2L, 1L)), "'change_start' must run from 0|must not decrease"),
    list(list(change_delta = c(1, 0.5)), "'change_delta' must hold whole nonzero changes"),
    list(list(depends = 2L), "'depends' must hold 0-based indices below 2"),
    list(list(depends_start = c(0L, 0L)), "'depends_start' has 2 values"),
    list(list(max_events = -1), "'max_events' must be at least 0"),
    list(list(reaction_names = "k"), "'reaction_names' must be a character vector of 2"),
    list(list(breaks = c(1, 1), numbers = double(9)), "'breaks' must be finite and increasing"),
    list(list(breaks = 1, numbers = double(3)), "the same count of numbers for each of the 2"),
    list(list(breaks = 1, numbers = c(0, NA)), "'numbers' must be finite"),
    list(list(breaks = 1, events = list(c(0L, 1L), 0L, 0L)), "'events' must be NULL or a list"),
    list(list(breaks = 1, events = list(c(0L, 2L), 0L, 0L, 1)), "must hold 2 species"),
    list(list(breaks = 1, events = list(c(0L, 0L, 0L), integer(), integer(), double())),
         "'events\\$start' must be an integer vector of 2 offsets"),
    list(list(breaks = 1, events = list(c(0L, 1L), 1L, 0L, 1)),
         "'events\\$species' element 1 is 1, not a species index in \\[0, 1\\)"),
    list(list(breaks = 1, events = list(c(0L, 1L), 0L, 3L, 1)), "'events\\$action'"),
    list(list(breaks = 1, events = list(c(0L, 1L), 0L, 2L, 1.5)),
         "'events\\$value' element 1 is 1.5"),
    list(list(varying = c(1L, 2L)), "'varying' must hold 0 or 1 \\(element 2 is 2\\)"),
    list(list(varying = 1L), "'varying' must hold one value per reaction \\(2\\)|'varying' has 1"),
    list(list(varying = c(1L, 0L)), "'bound' must be an external pointer"),
    list(list(bound = symbols$propensity$address), "'bound' must be NULL when 'varying' is")
  )
  for (case in cases)
    expect_error(do.call(gillespie, case[[1]]), case[[2]])
  lna <- function(...) {
    arguments <- utils::modifyList(list(sampler = symbols$sampler$address, initial = 5,
                                        times = c(0, 1), nsim = 1L, parameters = c(1, 1),
                                        system_size = 1L, rtol = 1e-6, atol = 1e-6,
                                        breaks = double(), numbers = double()), list(...))
    do.call(.Call, c(list(tovi:::C_simulate_lna), unname(arguments)))
  }
  expect_length(lna(), 2L)
  expect_error(lna(sampler = "tovi_lna_sampler"), "'sampler' must be an external pointer")
  expect_error(lna(system_size = 0L), "'system_size' must be at least 1")
  expect_error(lna(rtol = 0), "'rtol' must be above 0")
  expect_error(lna(breaks = 1, numbers = double(3)), "the same count of numbers for each of the 2")
})

test_that("a simulation that would never end stops at an interrupt, and R carries on", {
  skip_on_os("windows")
  # About 2^53 events stand between the start and the last time: only the
  # interrupt can end the first simulation.
  lines <- interrupted_script(c(
    "library(tovi)",
    sprintf("options(tovi.cache_dir = '%s')", getOption("tovi.cache_dir")),
    "status <- commandArgs(TRUE)[1]",
    "grow <- reactions(k = '0 -> A')",
    "set.seed(1)",
    "before <- .Random.seed",
    "writeLines(c(Sys.getpid(), 'started'), status)",
    "outcome <- tryCatch({ simulate(grow, times = c(0, 1e300), parameters = c(k = 1),",
    "                               initial = c(A = 0), max_events = Inf); 'finished' },",
    "                    interrupt = function(e) 'interrupted')",
    "cat(outcome, '\\n', file = status, append = TRUE)",
    "cat(!identical(.Random.seed, before), '\\n', file = status, append = TRUE)",
    "again <- simulate(grow, seed = 1, times = c(0, 5), parameters = c(k = 2), initial = c(A = 0))",
    "cat(again$A[2], '\\n', file = status, append = TRUE)"
  ), count = 5)
  expect_identical(trimws(lines[3]), "interrupted")
  # The generator state was written back as far as the draws had gone.
  expect_identical(trimws(lines[4]), "TRUE")
  expected <- simulate(reactions(k = "0 -> A"), seed = 1, times = c(0, 5), parameters = c(k = 2),
                       initial = c(A = 0))$A[2]
  expect_identical(as.numeric(trimws(lines[5])), expected)
})
