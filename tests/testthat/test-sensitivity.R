# The derivatives of the generated LNA equations by the parameters, and the
# restarting log-likelihood's gradient by forward sensitivities, against
# numerical derivatives of the plain paths (the generated equations through
# .C, the likelihood through calclik).

chain_rates <- stiff_chain_parameters

lotka_volterra_model <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}

# Three species, a repressed transcription rate law and a dimerisation.
feedback_model <- function() {
  reactions(reaction("0 -> M", rate = "beta / (1 + (P / K)^2)"), mrna_decay = "M -> 0",
            translation = "M -> M + P", protein_decay = "P -> 0", dimerise = "2 P -> D",
            undimerise = "D -> 2 P")
}
feedback_rates <- c(beta = 20, K = 1.5, mrna_decay = 1, translation = 2, protein_decay = 0.5,
                    dimerise = 0.4, undimerise = 0.3)

# The generated derivative at (y, par), through .C.
equations_at <- function(model, y, par) {
  .C(tovi:::model_symbols(model)$lna, neq = model$neq, t = 0, y = as.double(y),
     ydot = double(model$neq), par = as.double(par))$ydot
}

random_lna_state <- function(n) {
  A <- matrix(rnorm(n * n), n)
  V <- crossprod(A) / n
  index <- which(upper.tri(V, diag = TRUE), arr.ind = TRUE)
  triangle <- V[index[order(index[, "row"], index[, "col"]), , drop = FALSE]]
  c(runif(n, 0.5, 3), triangle, rnorm(n))
}

test_that("the generated parameter derivatives equal numerical derivatives of the equations", {
  set.seed(41)
  models <- list(lotka_volterra = lotka_volterra_model(), feedback = feedback_model(),
                 rate_laws = reactions(
                   reaction("0 -> A", rate = quote(beta * B^2 / (K^2 + B^2))),
                   reaction("A -> B", rate = "k * sqrt(A) * exp(-A / h)"),
                   reaction("B -> 0", rate = "d * B^1.5 + log(1 + B)")),
                 chain = stiff_chain_network(6))
  for (name in names(models)) {
    model <- models[[name]]
    n <- length(model$species)
    for (point in 1:3) {
      y <- random_lna_state(n)
      par <- runif(length(model$parameters), 0.2, 2)
      expected <- numDeriv::jacobian(function(p) equations_at(model, y, p), par)
      got <- tovi:::lna_parameter_derivatives(model, y, par)
      expect_identical(dim(got), c(model$neq, length(par)), info = name)
      expect_equal(got, expected, tolerance = 1e-7, info = paste(name, point))

      # Called on an array of NaN, it writes the structural non-zeros and
      # leaves only entries that are zero.
      out <- .C(tovi:::model_symbols(model)$parameters, model$neq, 0, y, par,
                dfdp = rep(NaN, model$neq * length(par)), NAOK = TRUE)$dfdp
      written <- !is.nan(out)
      expect_true(all(expected[!written] == 0), info = name)
      expect_equal(out[written], expected[written], tolerance = 1e-7, info = name)
    }
  }
  # A shared mass-action constant reaches every reaction it is the constant
  # of, and nothing else: k_fast moves only the odd steps' species.
  chain <- models$chain
  columns <- tovi:::lna_parameter_derivatives(chain, random_lna_state(6), chain_rates)
  moved <- which(columns[1:6, "k_fast" == names(chain_rates)] != 0)
  expect_identical(chain$species[moved], paste0("X", 1:6))
})

# The gradient of the plain likelihood by Richardson extrapolation of central
# differences: the plain path at rtol = atol = 1e-10 is smooth in the
# parameters to about 1e-9 relative, so smaller steps than 1e-2 relative
# lose more to that noise than the extrapolation gains.
plain_gradient <- function(problem, theta) {
  f <- function(x) tovi:::evaluate_likelihood(problem, stats::setNames(x, names(theta)))
  numDeriv::grad(f, theta, method.args = list(eps = 1e-4, d = 1e-2, r = 4))
}

test_that("the gradient by sensitivities equals central differences of the plain likelihood", {
  lv <- lotka_volterra_model()
  lv_data <- read.csv(tovi_example("lotka_volterra.csv"))
  feedback <- feedback_model()
  # Two series: the gradient is summed over them as the likelihood is.
  feedback_data <- simulate(feedback, nsim = 2, seed = 3, times = seq(0, 12, by = 0.5),
                            parameters = feedback_rates, initial = c(M = 20, P = 30, D = 10),
                            system_size = 20, method = "lna", counts = TRUE)
  chain <- stiff_chain_network(12)
  chain_data <- simulate(chain, nsim = 1, seed = 11, times = 0:10, parameters = chain_rates,
                         initial = stats::setNames(rep(50, 12), chain$species),
                         system_size = 100, method = "lna", counts = TRUE)
  cases <- list(
    list("Lotka-Volterra", lv, lv_data, "restarting", 200, c(birth = 0.5, predation = 0.5,
                                                             death = 0.3)),
    list("Lotka-Volterra on counts", lv, lv_data, "molecules", 200,
         c(birth = 0.45, predation = 0.55, death = 0.32)),
    list("feedback, two series", feedback, feedback_data, "restarting", 20,
         feedback_rates * c(1.1, 0.9, 1, 1.2, 0.8, 1, 1.1)),
    list("stiff chain of 12", chain, chain_data, "restarting", 100, chain_rates * 1.1),
    list("stiff chain of 12 on counts", chain, chain_data, "molecules", 100, chain_rates)
  )
  for (case in cases) {
    name <- case[[1]]
    problem <- tovi:::prepare_likelihood(case[[2]], case[[3]], case[[4]], case[[5]],
                                         rtol = 1e-10, atol = 1e-10)
    theta <- case[[6]]
    got <- tovi:::likelihood_gradient(problem, theta)
    plain <- tovi:::evaluate_likelihood(problem, theta)
    expect_equal(got$loglik, plain, tolerance = 1e-8, info = name)
    expect_named(got$gradient, names(theta))
    expected <- plain_gradient(problem, theta)
    scale <- pmax(abs(expected), 1e-3 * max(abs(expected)))
    expect_lt(max(abs(got$gradient - expected) / scale), 1e-5, label = name)
  }
})

test_that("the gradient entry point names the argument it refuses", {
  model <- lotka_volterra_model()
  symbols <- tovi:::model_symbols(model)
  rows <- rbind(c(0, 150, 160), c(0.5, 158, 167), c(1, 165, 176))
  call <- function(...) {
    args <- list(
      deriv = symbols$lna$address, jacobian = symbols$jacobian$address,
      parameters_fn = symbols$parameters$address, n = 2L, npar = 3L,
      data = list(as.double(t(rows))), nrows = 3L, stride = 3L, system_size = 200L,
      method = 1L, rtol = 1e-6, atol = 1e-6, theta = c(0.5, 0.5, 0.3))
    changes <- list(...)
    args[names(changes)] <- changes
    .Call(tovi:::C_tovi_loglik_gradient, args$deriv, args$jacobian, args$parameters_fn, args$n,
          args$npar, args$data, args$nrows, args$stride, args$system_size, args$method,
          args$rtol, args$atol, args$theta, args$inputs)
  }
  value <- call()
  expect_named(value, c("loglik", "gradient", "counts"))
  expect_length(value$gradient, 3L)

  cases <- list(
    list(list(deriv = "tovi_lna"), "'deriv' must be an external pointer"),
    list(list(jacobian = getNativeSymbolInfo("lsoda_", PACKAGE = "tovi")$address),
         "'jacobian' is the address of a routine of the tovi library itself"),
    list(list(parameters_fn = NULL), "'parameters_fn' must be an external pointer"),
    list(list(n = 0L), "'n' must be from 1 to 1000 species, not 0"),
    list(list(n = 2), "'n' must be an integer"),
    list(list(npar = -1L), "'npar' must be from 0 to 10000, not -1"),
    list(list(stride = 4L), "'stride' must be n \\+ 1 = 3"),
    list(list(data = as.double(t(rows))), "'data' must be a list of series"),
    list(list(data = list(as.integer(t(rows)))), "'data' series 1 must be a double vector"),
    list(list(data = list(as.double(t(rows))[-1])), "'data' series 1 has 8 values but"),
    list(list(data = list(replace(as.double(t(rows)), 5, NaN))),
         "'data' series 1 has a value that is not finite \\(row 2\\)"),
    list(list(nrows = c(3L, 3L)), "'nrows' has 2 values for 1 series"),
    list(list(nrows = NA_integer_), "'nrows' must hold row counts"),
    list(list(system_size = 0L), "'system_size' must be at least 1, not 0"),
    list(list(method = 4L), "'method' must be 1 \\(restarting, concentrations\\) or 0"),
    list(list(rtol = 2), "'rtol'"),
    list(list(atol = -1), "'atol'"),
    list(list(theta = c(0.5, 0.5)), "'theta'"),
    list(list(theta = c(0.5, 0.5, 0.3, 1)), "'theta' has 4 values but npar is 3"),
    list(list(inputs = list()), "'inputs' must be NULL or a list of 1 pieces")
  )
  for (case in cases)
    expect_error(do.call(call, case[[1]]), paste0("tovi_loglik_gradient: ", case[[2]]),
                 info = case[[2]])
  # A zero-length interval has no covariance: the plain likelihood's error.
  repeated <- rbind(rows[1:2, ], rows[2, ])
  expect_error(call(data = list(as.double(t(repeated)))), "Log-likelihood evaluation error")

  derivatives <- function(...) {
    args <- list(model = symbols$parameters$address, y = c(1, 2, 0.5, 0.1, 0.7, 0.2, -0.3),
                 par = c(0.5, 0.4, 0.3), n = 2L)
    changes <- list(...)
    args[names(changes)] <- changes
    .Call(tovi:::C_tovi_lna_parameter_derivatives, args$model, args$y, args$par, args$n)
  }
  expect_identical(dim(derivatives()), c(7L, 3L))
  expect_error(derivatives(y = 1:7), "tovi_lna_parameter_derivatives: 'y' must be a double")
  expect_error(derivatives(y = rep(1, 8)), "tovi_lna_parameter_derivatives: 'y' has 8 values")
  expect_error(derivatives(n = -2L), "tovi_lna_parameter_derivatives: 'n' must be from 1")
})

test_that("a hand-written model without parameter derivatives has no gradient", {
  decay <- reactions(k = "A -> 0")
  lines <- strsplit(decay$source, "\n")[[1]]
  file <- tempfile(fileext = ".c")
  writeLines(lines[seq_len(grep("The derivatives of the LNA equations by the parameters",
                                lines) - 1L)], file)
  hand <- compile_model(file, species = "A", parameters = "k", orders = 1, name = "tovi_lna")
  expect_null(tovi:::model_symbols(hand)$parameters)
  expect_false(is.null(tovi:::model_symbols(hand)$jacobian))
  problem <- tovi:::prepare_likelihood(hand, data.frame(time = 0:2, A = c(100, 60, 35)),
                                       "restarting", 1)
  expect_error(tovi:::likelihood_gradient(problem, c(k = 0.5)), "no tovi_lna_jacobian or no")

  # With the whole generated file the same model has its gradient.
  whole <- tempfile(fileext = ".c")
  writeLines(decay$source, whole)
  hand <- compile_model(whole, species = "A", parameters = "k", orders = 1, name = "tovi_lna")
  problem$model <- hand
  expect_identical(tovi:::likelihood_gradient(problem, c(k = 0.5)),
                   tovi:::likelihood_gradient(
                     tovi:::prepare_likelihood(decay, data.frame(time = 0:2, A = c(100, 60, 35)),
                                               "restarting", 1), c(k = 0.5)))
})

test_that("a fit takes its gradient from sensitivities on request, and ends where differences end", {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  counts <- read.csv(tovi_example("lotka_volterra.csv"))
  start <- c(birth = 0.4, predation = 0.4, death = 0.4)
  by_differences <- lna_fit(lv, counts, start, system_size = 200)
  by_sensitivities <- lna_fit(lv, counts, start, system_size = 200,
                              control = list(gradient = "sensitivities"))
  expect_true(by_sensitivities$convergence$converged)
  # Both end at the maximum: the estimates agree to the optimiser's
  # tolerance on the log scale, far below their standard errors (~5e-2).
  expect_equal(log(coef(by_sensitivities)), log(coef(by_differences)), tolerance = 1e-4)
  # Fewer evaluations: one per gradient instead of six.
  expect_lt(by_sensitivities$convergence$evaluations, by_differences$convergence$evaluations)

  expect_error(lna_fit(lv, counts, start, system_size = 200, noise = 1,
                       control = list(gradient = "sensitivities")),
               "needs every species counted exactly", class = "tovi_error_argument")
  expect_error(lna_fit(lv, counts, start, system_size = 200, method = "non-restarting",
                       control = list(gradient = "sensitivities")),
               "\"restarting\" or \"molecules\" method", class = "tovi_error_argument")
  expect_error(lna_fit(lv, counts, start, control = list(gradient = "exact")),
               "control\\$gradient must be \"differences\" or \"sensitivities\"",
               class = "tovi_error_argument")
})
