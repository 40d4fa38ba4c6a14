# Helpers of the fitting, Hessian and profile tests: data simulated by
# Gillespie's method, runmodel's argument list, and the native caller of
# native/profile_caller.c, which calls tovi's exported inference routines on
# a record of its own.

# An exact path of the immigration-death process 0 -> X (rate k1),
# X -> 0 (rate k2 x), observed at the given times; one row per time:
# the time and the count.
simulate_immigration_death <- function(rates, x0, times, seed) {
  set.seed(seed)
  x <- x0
  t <- 0
  counts <- numeric(length(times))
  k <- 1
  while (k <= length(times)) {
    propensities <- c(rates[1], rates[2] * x)
    t_next <- t + rexp(1, sum(propensities))
    while (k <= length(times) && times[k] < t_next) {
      counts[k] <- x
      k <- k + 1
    }
    t <- t_next
    x <- x + if (runif(1) * sum(propensities) < propensities[1]) 1 else -1
  }
  cbind(time = times, x = counts)
}

# The same for Lotka-Volterra in molecule counts with system size omega:
# X1 -> 2 X1 (c1 x1), X1 + X2 -> 2 X2 (c2 x1 x2 / omega), X2 -> 0 (c3 x2).
simulate_lotka_volterra <- function(rates, omega, x0, times, seed) {
  set.seed(seed)
  change <- rbind(c(1, -1, 0), c(0, 1, -1))
  x <- x0
  t <- 0
  counts <- matrix(NA_real_, length(times), 2)
  k <- 1
  while (k <= length(times)) {
    propensities <- c(rates[1] * x[1], rates[2] * x[1] * x[2] / omega, rates[3] * x[2])
    t_next <- t + rexp(1, sum(propensities))
    while (k <= length(times) && times[k] < t_next) {
      counts[k, ] <- x
      k <- k + 1
    }
    t <- t_next
    x <- x + change[, sample.int(3, 1, prob = propensities)]
  }
  cbind(time = times, prey = counts[, 1], predator = counts[, 2])
}

# Two hundred observations of immigration-death at k1 = 10, k2 = 0.5, made
# once per session.
immigration_death_data <- local({
  made <- NULL
  function() {
    if (is.null(made))
      made <<- simulate_immigration_death(c(10, 0.5), 20, seq(0, 99.5, by = 0.5), seed = 1)
    made
  }
})

# The 17 arguments of runmodel, named, for an observation table with one row
# per time (the time, then one count per species).
runmodel_args <- function(model, observations, parameters, optimiser = 0L, method = 1L,
                          report = 1L, tol = 1e-6, maxiter = 1000L, system_size = 1L,
                          hess_step = 0.01, rtol = 1e-10, atol = 1e-10,
                          orders = rep(1L, length(parameters))) {
  observations <- as.matrix(observations)
  list(model = if (is.character(model)) test_model(model) else model,
       npar = length(parameters), neq = lna_neq(ncol(observations) - 1L),
       maxiter = as.integer(maxiter), system_size = as.integer(system_size),
       tol = as.double(tol), hess_step = as.double(hess_step), rtol = as.double(rtol),
       atol = as.double(atol), data = as.double(t(observations)),
       nrows = nrow(observations), stride = ncol(observations),
       orders = as.integer(orders), parameters = as.double(parameters),
       optimiser = as.integer(optimiser), method = as.integer(method),
       report = as.integer(report))
}

call_runmodel <- function(args) {
  do.call(.Call, c(list("runmodel"), unname(args), list(PACKAGE = "tovi")))
}

# runmodel with its console output captured: list(result, output).
fit_quietly <- function(args) {
  output <- capture.output(result <- call_runmodel(args))
  list(result = result, output = output)
}

# The native caller, compiled once per session against GSL, and the address
# of one of its routines or of one of tovi's.
native_caller <- function() {
  build_native("native", "profile_caller.c", headers = "model_context.h", gsl = TRUE)
}

tovi_routine <- function(name) getNativeSymbolInfo(name, PACKAGE = "tovi")$address

caller_routine <- function(name) {
  getNativeSymbolInfo(name, PACKAGE = native_caller())$address
}

# The record of the native caller, named as its fields; steps default to 1.
caller_setup <- function(model, observations, logpar, method = 1L, system_size = 1L,
                         tol = 1e-6, maxiter = 1000L, pindex = 0L, pindex2 = 1L,
                         pvalue = 1, pvalue2 = 1, verbose = 0L,
                         steps = rep(1, length(logpar)), orders = rep(1L, length(logpar)),
                         hess_step = 0.01, penalise = 0L, penalty_weight = 0) {
  observations <- as.matrix(observations)
  list(model = if (is.character(model)) test_model(model) else model,
       data = as.double(t(observations)), nrows = nrow(observations),
       stride = ncol(observations), system_size = as.integer(system_size),
       neq = lna_neq(ncol(observations) - 1L), npar = length(logpar),
       maxiter = as.integer(maxiter), tol = as.double(tol), hess_step = hess_step,
       rtol = 1e-10, atol = 1e-10, logpar = as.double(logpar), steps = as.double(steps),
       penalise = as.integer(penalise), method = as.integer(method),
       orders = as.integer(orders), penalty_weight = penalty_weight,
       pindex = as.integer(pindex), pindex2 = as.integer(pindex2), pvalue = pvalue,
       pvalue2 = pvalue2, verbose = as.integer(verbose))
}

# One of tovi's profile ("proflik", "proflik2") or fit ("optim", "optim2")
# routines through the native caller: list(value, logpar).
caller_run <- function(routine, setup) {
  kind <- if (startsWith(routine, "proflik")) "profile" else "fit"
  .Call(caller_routine("caller_run"), tovi_routine(routine), kind, setup)
}

# Minus the log-likelihood by calclik, its method text swallowed.
minus_loglik <- function(model, observations, parameters, method = 1L, system_size = 1L) {
  invisible(capture.output(
    value <- calclik(model, observations, parameters, method, system_size = system_size)
  ))
  -value
}
