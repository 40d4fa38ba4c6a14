# The C that reactions() generates, against the LNA equations evaluated here
# in R from rate functions and stoichiometries written out by hand: the
# drift S a, the covariance J V + V J' + S diag(a) S' with J from numDeriv
# (not from the symbolic derivatives the generator uses), and J m.

# One row per network: the model, its macroscopic rates a(phi, k) on the
# concentration scale, its stoichiometry S and reactant coefficients R
# (species x reactions), and the rate constant of each mass-action reaction
# (NA for a rate law).
network_table <- function() {
  list(
    lotka_volterra = list(
      model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                        death = "predator -> 0"),
      rates = function(x, k) c(k[["birth"]] * x[1], k[["predation"]] * x[1] * x[2],
                               k[["death"]] * x[2]),
      S = rbind(c(1, -1, 0), c(0, 1, -1)), R = rbind(c(1, 1, 0), c(0, 1, 1)),
      constant = c("birth", "predation", "death")),
    sir = list(
      model = reactions(infection = "S + I -> 2 I", recovery = "I -> R"),
      rates = function(x, k) c(k[["infection"]] * x[1] * x[2], k[["recovery"]] * x[2]),
      S = rbind(c(-1, 0), c(1, -1), c(0, 1)), R = rbind(c(1, 0), c(1, 1), c(0, 0)),
      constant = c("infection", "recovery")),
    gene_expression = list(
      model = reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                        translation = "M -> M + P", protein_decay = "P -> 0"),
      rates = function(x, k) c(k[["transcription"]], k[["mrna_decay"]] * x[1],
                               k[["translation"]] * x[1], k[["protein_decay"]] * x[2]),
      S = rbind(c(1, -1, 0, 0), c(0, 0, 1, -1)), R = rbind(c(0, 1, 1, 0), c(0, 0, 0, 1)),
      constant = c("transcription", "mrna_decay", "translation", "protein_decay")),
    dimerisation = list(
      # 2 A -> B: the macroscopic rate is k phi_A^2 / 2, the large-volume
      # limit of the propensity c A (A - 1) / 2.
      model = reactions(bind = "2 A -> B", unbind = "B -> 2 A"),
      rates = function(x, k) c(k[["bind"]] * x[1]^2 / 2, k[["unbind"]] * x[2]),
      S = rbind(c(-2, 2), c(1, -1)), R = rbind(c(2, 0), c(0, 1)),
      constant = c("bind", "unbind")),
    michaelis_menten = list(
      model = reactions(supply = "0 -> S", reaction("S -> P", rate = "vmax * S / (km + S)"),
                        decay = "P -> 0"),
      rates = function(x, k) c(k[["supply"]], k[["vmax"]] * x[1] / (k[["km"]] + x[1]),
                               k[["decay"]] * x[2]),
      S = rbind(c(1, -1, 0), c(0, 1, -1)), R = rbind(c(0, 1, 0), c(0, 0, 1)),
      constant = c("supply", NA, "decay")),
    rate_laws = list(
      # Hill activation, and laws that reach sqrt, exp, log and a fractional
      # power, so every function a rate law may call is generated once.
      model = reactions(reaction("0 -> A", rate = quote(beta * B^2 / (K^2 + B^2))),
                        reaction("A -> B", rate = "k * sqrt(A) * exp(-A / h)"),
                        reaction("B -> 0", rate = "d * B^1.5 + log(1 + B)")),
      rates = function(x, k) c(k[["beta"]] * x[2]^2 / (k[["K"]]^2 + x[2]^2),
                               k[["k"]] * sqrt(x[1]) * exp(-x[1] / k[["h"]]),
                               k[["d"]] * x[2]^1.5 + log(1 + x[2])),
      S = rbind(c(1, -1, 0), c(0, 1, -1)), R = rbind(c(0, 1, 0), c(0, 0, 1)),
      constant = c(NA, NA, NA))
  )
}

# The generated derivative at (y, par), through .C.
generated_derivative <- function(model, y, par) {
  symbol <- tovi:::model_symbols(model)$lna
  .C(symbol, neq = model$neq, t = 0, y = as.double(y), ydot = double(model$neq),
     par = as.double(par))$ydot
}

# The LNA state vector of (phi, V, m) and back.
pack_state <- function(phi, V, m) c(phi, V[upper.tri(V, diag = TRUE)][order_upper(length(phi))], m)
order_upper <- function(n) {
  # R's upper.tri() walks column by column; the state holds the triangle row by row.
  index <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  order(index[, "row"], index[, "col"])
}

reference_derivative <- function(case, phi, V, m, k) {
  drift <- function(x) as.vector(case$S %*% case$rates(x, k))
  J <- numDeriv::jacobian(drift, phi)
  a <- case$rates(phi, k)
  dV <- J %*% V + V %*% t(J) + case$S %*% diag(a, length(a)) %*% t(case$S)
  pack_state(drift(phi), dV, as.vector(J %*% m))
}

test_that("generated LNA equations equal an independent evaluation at random points", {
  set.seed(11)
  for (name in names(network_table())) {
    case <- network_table()[[name]]
    model <- case$model
    n <- length(model$species)
    expect_identical(unname(model$stoichiometry) * 1, case$S, info = name)
    for (point in 1:5) {
      k <- stats::setNames(runif(length(model$parameters), 0.2, 2), model$parameters)
      phi <- runif(n, 0.5, 3)
      A <- matrix(rnorm(n * n), n)
      V <- crossprod(A)
      m <- rnorm(n)
      expected <- reference_derivative(case, phi, V, m, k)
      got <- generated_derivative(model, pack_state(phi, V, m), k[model$parameters])
      # numDeriv's Richardson extrapolation is good to about 1e-10 here; a
      # wrong coefficient or a missing term is off by far more.
      expect_equal(got, expected, tolerance = 1e-8, info = paste(name, point))
    }
  }
})

test_that("orders and propensities follow the mass-action convention on counts", {
  set.seed(5)
  for (name in names(network_table())) {
    case <- network_table()[[name]]
    model <- case$model
    known <- !is.na(case$constant)
    order <- colSums(case$R)
    expected_orders <- stats::setNames(rep(NA_integer_, length(model$parameters)), model$parameters)
    expected_orders[case$constant[known]] <- as.integer(order[known])
    expect_identical(model$orders, expected_orders, info = name)

    omega <- 50
    k <- stats::setNames(runif(length(model$parameters), 0.2, 2), model$parameters)
    x <- as.double(sample(0:120, length(model$species), replace = TRUE))
    x[1] <- 1  # choose(1, 2) = 0 catches a dimerisation written as x^2 / 2
    c_rates <- ifelse(known, k[case$constant] * omega^(1 - order), 0)
    expected <- vapply(seq_len(ncol(case$S)), function(r) {
      if (!known[r]) return(omega * case$rates(x / omega, k)[r])
      c_rates[r] * prod(choose(x, case$R[, r]))
    }, 0)
    got <- .C(tovi:::model_symbols(model)$propensities, x = x, c = as.double(c_rates),
              k = as.double(k[model$parameters]), omega = as.double(omega),
              a = double(ncol(case$S)))$a
    expect_equal(got, expected, tolerance = 1e-13, info = name)
  }
})

test_that("the generated Lotka-Volterra equations equal the hand-written ones", {
  model <- network_table()$lotka_volterra$model
  hand_written <- test_model("lotka_volterra")
  set.seed(3)
  for (point in 1:20) {
    y <- c(runif(2, 0, 5), rnorm(5))
    par <- runif(3, 0.01, 3)
    expected <- .C(hand_written, 7L, 0, y, ydot = double(7), par)$ydot
    expect_equal(generated_derivative(model, y, par), expected, tolerance = 1e-14)
  }
})

test_that("log-likelihoods of a model equal calclik on the same derivative, every method", {
  model <- network_table()$lotka_volterra$model
  counts <- read.csv(tovi_example())
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  data <- as.vector(t(as.matrix(counts[, c("time", "prey", "predator")])))
  for (method in list(c("restarting", 1), c("non-restarting", 4), c("molecules", 0),
                      c("by-interval", 3))) {
    theta <- if (method[1] == "molecules") rates * 200^(1 - c(1, 2, 1)) else rates
    capture.output({
      direct <- .Call("calclik", tovi:::model_symbols(model)$lna$address, 3L, 7L, 200L,
                      1e-6, 1e-6, data, nrow(counts), 3L, c(1L, 2L, 1L), unname(theta),
                      as.integer(method[2]), PACKAGE = "tovi")
      hand <- .Call("calclik", test_model("lotka_volterra"), 3L, 7L, 200L, 1e-6, 1e-6, data,
                    nrow(counts), 3L, c(1L, 2L, 1L), unname(theta), as.integer(method[2]),
                    PACKAGE = "tovi")
    })
    value <- lna_loglik(model, counts, rates, system_size = 200, method = method[1])
    expect_identical(value, direct, info = method[1])
    # The hand-written equations sum the same terms in another order.
    expect_equal(value, hand, tolerance = 1e-10, info = method[1])
  }
  expect_identical(lna_loglik(model, counts, rates, system_size = 200),
                   lna_loglik(model, counts, rates, system_size = 200, method = "restarting"))
})

test_that("LNA moments approach the exact moments as the system size grows", {
  # Immigration-death 0 -> A (k), A -> 0 (d A) is linear: its LNA moments
  # are the exact ones at any system size.
  id <- reactions(k = "0 -> A", d = "A -> 0")
  path <- lna_trajectory(id, initial = c(A = 40), times = c(0, 2),
                         parameters = c(k = 10, d = 0.5), rtol = 1e-10, atol = 1e-10)
  p <- exp(-0.5 * 2)
  expect_equal(unname(path$mean[2, "A"]), 40 * p + 20 * (1 - p), tolerance = 1e-8)
  expect_equal(path$covariance[1, 1, 2], 40 * p * (1 - p) + 20 * (1 - p), tolerance = 1e-8)

  # The dimerisation 2 A <-> B from A = 2 omega: the exact stationary law
  # of the master equation (a birth-death chain in B with propensities
  # c A (A - 1) / 2 and k2 B, c = k1 / omega) by detailed balance, against
  # the LNA near equilibrium. The LNA's error in the mean and the variance is
  # O(1) in counts against O(omega) values, so the relative error must fall
  # about a hundredfold from omega = 10 to omega = 1000; a macroscopic rate
  # that disagreed with the propensities (k phi^2 instead of k phi^2 / 2)
  # would leave an error of order 1 at every size.
  dimer <- reactions(bind = "2 A -> B", unbind = "B -> 2 A")
  rates <- c(bind = 1, unbind = 1)
  relative_error <- function(omega) {
    b <- 0:omega
    a <- 2 * omega - 2 * b
    up <- rates[["bind"]] / omega * a * (a - 1) / 2
    down <- rates[["unbind"]] * b
    log_p <- c(0, cumsum(log(up[-length(up)]) - log(down[-1])))
    p <- exp(log_p - max(log_p))
    p <- p / sum(p)
    exact <- c(sum(p * a), sum(p * a^2) - sum(p * a)^2)
    path <- lna_trajectory(dimer, initial = c(A = 2 * omega, B = 0), times = c(0, 40),
                           parameters = rates, system_size = omega, rtol = 1e-10, atol = 1e-10)
    lna <- c(path$mean[2, "A"], path$covariance[1, 1, 2])
    abs(lna - exact) / exact
  }
  small <- relative_error(10)
  large <- relative_error(1000)
  expect_true(all(large < small / 30), info = paste(format(small), format(large)))
  expect_true(all(large < 2e-3), info = format(large))
})
