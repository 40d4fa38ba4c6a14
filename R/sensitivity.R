# The log-likelihood of a prepared problem with its gradient, from forward
# sensitivities of the LNA equations (src/sensitivity/): one integration of
# the state and its parameter derivatives per interval, in place of the 2p
# likelihood evaluations of a central-difference gradient.

# list(loglik =, gradient =) for a problem of prepare_likelihood() whose
# data are counted exactly, under the "restarting" or "molecules" method, at
# the natural-scale parameters theta (named over problem$names, or in that
# order). The gradient is by theta on its natural scale, named; a fit on the
# log scale multiplies it by theta. counts are the solver's steps, rhs calls
# and Newton matrices, summed over the intervals.
likelihood_gradient <- function(problem, theta, trace = 0L) {
  if (!inherits(problem, "tovi_likelihood"))
    tovi_stop("argument", "'problem' must be a likelihood problem", arg = "problem")
  if (!identical(problem$kind, "counts") || !problem$method %in% c("restarting", "molecules"))
    tovi_stop("argument",
              paste0("the gradient by sensitivities is there for the \"restarting\" and ",
                     "\"molecules\" methods with every species counted exactly"), arg = "problem")
  model <- problem$model
  symbols <- model_symbols(model)
  if (is.null(symbols$jacobian) || is.null(symbols$parameters))
    tovi_stop("model",
              paste0("the model's code defines no tovi_lna_jacobian or no tovi_lna_parameters, ",
                     "which the gradient by sensitivities needs"), arg = "problem")
  theta <- problem_parameters(problem, theta)
  rates <- theta[model$parameters]
  native <- unname(native_parameters(model, rates, problem$method, problem$system_size))
  # The series of a model with conservation laws carry their totals as
  # further parameters: the series that share them are one call, and the
  # gradient keeps the rates' part.
  groups <- if (has_laws(model)) {
    split(problem$series, vapply(problem$series, function(one)
      paste(format(one$constants, digits = 17L), collapse = " "), ""))
  } else list(problem$series)
  calls <- lapply(groups, function(series) run_native(
    .Call(C_tovi_loglik_gradient, symbols$lna$address, symbols$jacobian$address,
          symbols$parameters$address, length(state_species(model)),
          length(native) + length(series[[1]]$constants),
          lapply(series, function(one) native_rows(model, one)),
          vapply(series, function(one) length(one$times), 0L),
          length(state_species(model)) + 1L, problem$system_size, problem$code, problem$rtol,
          problem$atol, c(native, series[[1]]$constants),
          if (!is.null(problem$inputs) || !is.null(problem$events)) lapply(series, function(one)
            native_pieces(problem_series_pieces(problem, one)))),
    trace, model))
  result <- list(loglik = sum(vapply(calls, `[[`, 0, "loglik")),
                 gradient = Reduce(`+`, lapply(calls, function(one)
                   one$gradient[seq_along(native)])),
                 counts = Reduce(`+`, lapply(calls, `[[`, "counts")))
  gradient <- result$gradient
  # The molecule-count scale takes k Omega^(1 - order): a linear change.
  if (problem$method == "molecules")
    gradient <- gradient * problem$system_size^(1 - model$orders)
  list(loglik = result$loglik, gradient = stats::setNames(gradient, model$parameters),
       counts = result$counts)
}
