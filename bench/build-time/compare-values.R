# The values of generated models before and after a change of the code
# generator: trajectories, log-likelihoods (both methods), the gradient by
# sensitivities, the analytic Jacobian blocks and the parameter derivatives
# of the tests' networks, at fixed points.
#
#   Rscript compare-values.R record FILE        values of the tovi on R_LIBS
#   Rscript compare-values.R compare BEFORE AFTER   the table of differences
#
# Run `record` once with each library (R_LIBS=... Rscript ...), then
# `compare`. The table gives, per network and quantity, whether the values
# are identical and else the largest difference relative to the largest
# value of that quantity.

args <- commandArgs(trailingOnly = TRUE)
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- file.path(dirname(normalizePath(sub("^--file=", "", file_arg))), "..")

networks <- function() {
  library(tovi)
  models <- file.path(bench_dir, "..", "tests", "testthat", "models")
  source(file.path(models, "chain.R"), local = TRUE)
  source(file.path(models, "stiff_chain.R"), local = TRUE)
  list(
    lotka_volterra = reactions(birth = "prey -> 2 prey",
                               predation = "prey + predator -> 2 predator",
                               death = "predator -> 0"),
    sir = reactions(infection = "S + I -> 2 I", recovery = "I -> R"),
    gene_expression = reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                                translation = "M -> M + P", protein_decay = "P -> 0"),
    dimerisation = reactions(bind = "2 A -> B", unbind = "B -> 2 A"),
    michaelis_menten = reactions(supply = "0 -> S",
                                 reaction("S -> P", rate = "vmax * S / (km + S)"),
                                 decay = "P -> 0"),
    rate_laws = reactions(reaction("0 -> A", rate = quote(beta * B^2 / (K^2 + B^2))),
                          reaction("A -> B", rate = "k * sqrt(A) * exp(-A / h)"),
                          reaction("B -> 0", rate = "d * B^1.5 + log(1 + B)")),
    feedback = reactions(reaction("0 -> M", rate = "beta / (1 + (P / K)^2)"),
                         mrna_decay = "M -> 0", translation = "M -> M + P",
                         protein_decay = "P -> 0", dimerise = "2 P -> D",
                         undimerise = "D -> 2 P"),
    enzyme = reactions(bind = "S + E -> SE", unbind = "SE -> S + E", cat = "SE -> P + E"),
    abs_law = reactions(reaction("A -> B", rate = "k * abs(A - B)"), back = "B -> A"),
    chain16 = chain_network(16L),
    stiff8 = stiff_chain_network(8L))
}

values_of <- function(model) {
  set.seed(1)
  n_all <- length(model$species)
  state <- tovi:::state_species(model)
  n <- length(state)
  par <- stats::setNames(runif(length(model$parameters), 0.05, 0.5), model$parameters)
  initial <- stats::setNames(2 * round(runif(n_all, 10, 40)), model$species)
  times <- seq(0, 2, by = 0.25)
  path <- lna_trajectory(model, initial = initial, times = times, parameters = par,
                         system_size = 10)
  counts <- 2 * round(as.matrix(path$mean) / 2)
  counts[1, ] <- initial
  # Rounding breaks the conservation laws: each dependent species takes the
  # rest of its law's total.
  laws <- model$conservation$laws
  for (law in seq_len(if (is.null(laws)) 0L else nrow(laws))) {
    dependent <- model$conservation$dependent[law]
    others <- setdiff(model$species, dependent)
    total <- sum(laws[law, ] * initial)
    counts[, dependent] <- (total - counts[, others, drop = FALSE] %*% laws[law, others]) /
      laws[law, dependent]
  }
  data <- data.frame(time = times, counts)
  loglik <- vapply(c("restarting", "non-restarting"), function(method)
    lna_loglik(model, data, par, method = method, system_size = 10), 0)
  problem <- tovi:::prepare_likelihood(model, data, "restarting", 10)
  gradient <- tovi:::likelihood_gradient(problem, par)
  totals <- length(model$conservation$totals)
  full_par <- c(par, runif(totals, 0.5, 2))
  A <- matrix(rnorm(n * n), n)
  V <- crossprod(A) / n
  index <- which(upper.tri(V, diag = TRUE), arr.ind = TRUE)
  triangle <- V[upper.tri(V, diag = TRUE)][order(index[, "row"], index[, "col"])]
  y <- c(runif(n, 0.5, 3), triangle, rnorm(n))
  ydot <- .C(tovi:::model_symbols(model)$lna, model$neq, 0, y, double(model$neq),
             full_par)[[4]]
  list(trajectory = c(unlist(path$mean), unlist(path$covariance)), loglik = loglik,
       gradient = unlist(gradient), equations = ydot,
       jacobian = unlist(tovi:::lna_jacobian_blocks(model, y, full_par)),
       parameter_derivatives = c(tovi:::lna_parameter_derivatives(model, y, full_par)))
}

if (identical(args[1], "record")) {
  models <- networks()
  saveRDS(lapply(models, function(model) tryCatch(values_of(model),
                                                  error = function(e) list(error = conditionMessage(e)))),
          args[2])
} else if (identical(args[1], "compare")) {
  before <- readRDS(args[2])
  after <- readRDS(args[3])
  rows <- list()
  for (network in names(before)) {
    for (quantity in names(before[[network]])) {
      b <- before[[network]][[quantity]]
      a <- after[[network]][[quantity]]
      same <- identical(b, a)
      relative <- if (length(a) != length(b)) NA else
        max(c(0, abs(a - b))) / max(c(.Machine$double.xmin, abs(b)))
      rows[[length(rows) + 1L]] <- data.frame(network = network, quantity = quantity,
                                              values = length(b), identical = same,
                                              max_relative = signif(relative, 3))
    }
  }
  table <- do.call(rbind, rows)
  print(table, row.names = FALSE)
  cat(sprintf("\n%d of %d identical; largest relative difference %.3g\n", sum(table$identical),
              nrow(table), max(table$max_relative, na.rm = TRUE)))
} else {
  stop("usage: compare-values.R record FILE | compare BEFORE AFTER")
}
