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

# A network with conservation laws integrates its independent species, with
# every species at x = M x_ind + B T and the totals T after the rates in k.
reference_derivative <- function(case, phi, V, m, k) {
  conservation <- case$model$conservation
  all_species <- function(x) drop(conservation$map %*% x + conservation$offset %*%
                                    k[conservation$totals])
  S <- case$S[match(conservation$independent, case$model$species), , drop = FALSE]
  drift <- function(x) as.vector(S %*% case$rates(all_species(x), k))
  J <- numDeriv::jacobian(drift, phi)
  a <- case$rates(all_species(phi), k)
  dV <- J %*% V + V %*% t(J) + S %*% diag(a, length(a)) %*% t(S)
  pack_state(drift(phi), dV, as.vector(J %*% m))
}

test_that("generated LNA equations equal an independent evaluation at random points", {
  set.seed(11)
  for (name in names(network_table())) {
    case <- network_table()[[name]]
    model <- case$model
    n <- length(tovi:::state_species(model))
    expect_identical(unname(model$stoichiometry) * 1, case$S, info = name)
    for (point in 1:5) {
      names <- c(model$parameters, model$conservation$totals)
      k <- stats::setNames(runif(length(names), 0.2, 2), names)
      phi <- runif(n, 0.5, 3)
      A <- matrix(rnorm(n * n), n)
      V <- crossprod(A)
      m <- rnorm(n)
      expected <- reference_derivative(case, phi, V, m, k)
      got <- generated_derivative(model, pack_state(phi, V, m), k)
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
    got <- .C(tovi:::model_symbols(model)$propensities, t = 0, x = x, c = as.double(c_rates),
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

test_that("log-likelihoods of a model equal calclik on the same and on hand-written equations, every method", {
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
    # The hand-written equations sum the same terms in another order.
    expect_equal(direct, hand, tolerance = 1e-10, info = method[1])
    # lna_loglik() integrates with the model's analytic Jacobian in the block
    # structure of the LNA, calclik with difference quotients: at the default
    # tolerances of 1e-6 the two agree to about 1e-7.
    value <- lna_loglik(model, counts, rates, system_size = 200, method = method[1])
    expect_equal(value, direct, tolerance = 1e-6, info = method[1])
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

# The analytic Jacobian by phi, against numDeriv's of the generated equations
# (checked above against the independent evaluation).

random_state <- function(n) {
  A <- matrix(rnorm(n * n), n)
  list(phi = runif(n, 0.5, 3), V = crossprod(A) / n, m = rnorm(n))
}

# The Jacobian of the generated equations by phi, with V and m held.
numerical_blocks <- function(model, y, par) {
  n <- length(tovi:::state_species(model))
  rest <- y[-seq_len(n)]
  full <- numDeriv::jacobian(function(phi) generated_derivative(model, c(phi, rest), par),
                             y[seq_len(n)])
  nv <- n * (n + 1L) / 2L
  list(j = full[seq_len(n), , drop = FALSE], d_v = full[n + seq_len(nv), , drop = FALSE],
       d_m = full[n + nv + seq_len(n), , drop = FALSE])
}

test_that("the generated Jacobian blocks equal numerical derivatives of the equations", {
  set.seed(23)
  models <- c(lapply(network_table(), `[[`, "model"), list(chain = chain_network()))
  for (name in names(models)) {
    model <- models[[name]]
    n <- length(tovi:::state_species(model))
    for (point in 1:3) {
      state <- random_state(n)
      y <- pack_state(state$phi, state$V, state$m)
      par <- runif(length(model$parameters) + length(model$conservation$totals), 0.2, 2)
      got <- tovi:::lna_jacobian_blocks(model, y, par)
      expected <- numerical_blocks(model, y, par)
      expect_identical(lapply(got, dim), lapply(expected, dim), info = name)
      for (block in names(expected))
        expect_equal(got[[block]], expected[[block]], tolerance = 1e-7,
                     info = paste(name, point, block))
    }
  }
})

test_that("the generated Jacobian writes its structural non-zeros and nothing else", {
  # Called directly with blocks full of NaN: what it leaves must be exactly
  # zero in the numerical Jacobian, and what it writes must be the whole
  # Jacobian.
  set.seed(8)
  model <- chain_network()
  n <- length(model$species)
  nv <- n * (n + 1L) / 2L
  state <- random_state(n)
  y <- pack_state(state$phi, state$V, state$m)
  par <- runif(length(model$parameters), 0.2, 2)
  out <- .C(tovi:::model_symbols(model)$jacobian, model$neq, 0, y, par,
            j = rep(NaN, n * n), d_v = rep(NaN, nv * n), d_m = rep(NaN, n * n), NAOK = TRUE)
  expected <- numerical_blocks(model, y, par)
  for (block in c("j", "d_v", "d_m")) {
    written <- !is.nan(out[[block]])
    expect_true(all(expected[[block]][!written] == 0), info = block)
    expect_equal(out[[block]][written], expected[[block]][written], tolerance = 1e-7, info = block)
  }
  # Linear steps have no second derivatives: only the columns of X2, X3, X5,
  # X7 and X10 carry d_k J, so the other columns of d m'/d phi are left alone.
  touched <- which(colSums(!is.nan(matrix(out$d_m, n))) > 0)
  expect_identical(model$species[touched], c("X2", "X3", "X5", "X7", "X10"))
})

test_that("a compile_model() file without tovi_lna_jacobian works and has no Jacobian", {
  decay <- reactions(k = "A -> 0")
  # The generated file up to its Jacobian: the equations and the sampler only.
  lines <- strsplit(decay$source, "\n")[[1]]
  file <- tempfile(fileext = ".c")
  writeLines(lines[seq_len(grep("The Jacobian of the LNA equations", lines) - 1L)], file)
  hand <- compile_model(file, species = "A", parameters = "k", orders = 1, name = "tovi_lna")
  expect_null(tovi:::model_symbols(hand)$jacobian)
  expect_null(tovi:::lna_jacobian_blocks(hand, c(2, 0.1, 0.5), 0.3))
  path <- lna_trajectory(hand, initial = c(A = 100), times = 0:2, parameters = c(k = 0.5))
  expect_equal(path$mean, lna_trajectory(decay, initial = c(A = 100), times = 0:2,
                                         parameters = c(k = 0.5))$mean)

  # With the whole generated file the same model finds the Jacobian.
  whole <- tempfile(fileext = ".c")
  writeLines(decay$source, whole)
  hand <- compile_model(whole, species = "A", parameters = "k", orders = 1, name = "tovi_lna")
  expect_identical(tovi:::lna_jacobian_blocks(hand, c(2, 0.1, 0.5), 0.3),
                   tovi:::lna_jacobian_blocks(decay, c(2, 0.1, 0.5), 0.3))
})

test_that("the Jacobian's symbol is found again after saveRDS() and readRDS()", {
  model <- network_table()$lotka_volterra$model
  y <- c(1, 2, 0.5, 0.1, 0.7, 0.2, -0.3)
  par <- c(0.5, 0.4, 0.3)
  expected <- tovi:::lna_jacobian_blocks(model, y, par)
  file <- tempfile(fileext = ".rds")
  saveRDS(model, file)
  restored <- readRDS(file)
  expect_false(identical(restored$native, model$native))
  expect_identical(tovi:::lna_jacobian_blocks(restored, y, par), expected)

  # And in a new R process, as on a parallel worker.
  skip_if_not_installed("callr")
  elsewhere <- callr::r(function(file, y, par, cache) {
    options(tovi.cache_dir = cache)
    tovi:::lna_jacobian_blocks(readRDS(file), y, par)
  }, args = list(file = file, y = y, par = par, cache = model_cache_dir()),
  libpath = .libPaths())
  expect_identical(elsewhere, expected)
})

test_that("the Jacobian entry point checks its arguments", {
  model <- network_table()$lotka_volterra$model
  address <- tovi:::model_symbols(model)$jacobian$address
  y <- c(1, 2, 0.5, 0.1, 0.7, 0.2, -0.3)
  call <- function(...) {
    args <- utils::modifyList(list(model = address, y = y, par = c(0.5, 0.4, 0.3), n = 2L),
                              list(...))
    .Call(tovi:::C_tovi_lna_jacobian_blocks, args$model, args$y, args$par, args$n)
  }
  expect_named(call(), c("j", "d_v", "d_m"))
  cases <- list(
    list(list(model = "tovi_lna_jacobian"), "'model' must be an external pointer"),
    list(list(model = getNativeSymbolInfo("lsoda_", PACKAGE = "tovi")$address),
         "'model' is the address of a routine of the tovi library itself"),
    list(list(n = 2), "'n' must be an integer, not a double vector"),
    list(list(n = 0L), "'n' must be from 1 to 1000 species, not 0"),
    list(list(n = NA_integer_), "'n' must not be NA"),
    list(list(y = y[-1]), "'y' has 6 values but"),
    list(list(y = c(y, 0)), "'y' has 8 values but the LNA state of 2 species has n\\(n\\+5\\)/2 = 7"),
    list(list(y = as.integer(y)), "'y' must be a double vector"),
    list(list(par = 1:3), "'par' must be a double vector")
  )
  for (case in cases)
    expect_error(do.call(call, case[[1]]), paste0("tovi_lna_jacobian_blocks: ", case[[2]]),
                 info = case[[2]])
  # Non-finite states are the model's to define, not an argument error.
  expect_true(is.nan(call(y = replace(y, 1, NaN))$d_v[3, 2]))
})
