# User-level wrappers of the .Call entry points: they work out neq, nrows and
# stride from the data and pass every argument with the R type the entry
# points require.

lna_methods <- c(molecules = 0L, concentrations = 1L, "by-interval" = 3L,
                 "non-restarting" = 4L)

method_code <- function(method) {
  if (is.character(method)) {
    code <- lna_methods[match.arg(method, names(lna_methods))]
    return(unname(code))
  }
  if (is.numeric(method) && length(method) == 1L && !is.na(method) &&
      method == round(method))
    return(as.integer(method))
  stop("'method' must be one of ", paste0('"', names(lna_methods), '"', collapse = ", "),
       " or an integer method code", call. = FALSE)
}

# The observations as the entry points read them: one column per observation
# time of (time, counts...), as a double vector.
observation_layout <- function(data) {
  data <- as.matrix(data)
  if (!is.numeric(data) || ncol(data) < 2L)
    stop("'data' must be a numeric matrix or data frame with the observation times ",
         "in its first column and one column of counts per species", call. = FALSE)
  storage.mode(data) <- "double"
  list(values = as.vector(t(data)), nrows = nrow(data), stride = ncol(data))
}

# LNA trajectories of a model
#
# Integrates the LNA equations of a compiled model from \code{start} through
# the output \code{times} and returns, for each time, the macroscopic part,
# the fluctuation means and the covariance matrix.
lna_trajectory <- function(model, state, times, parameters, start = 0,
                           means = rep(0, length(state)),
                           covariance = rep(0, length(state) * (length(state) + 1) / 2),
                           rtol = 1e-6, atol = 1e-6) {
  n <- length(state)
  .Call(C_calcdens, as.double(state), as.double(start), as.double(times),
        as.double(means), as.double(covariance), as.double(parameters),
        as.integer(n * (n + 5) / 2), as.double(rtol), as.double(atol), model)
}

# Log-likelihood of observed counts under the LNA
lna_loglik <- function(model, data, parameters, method = "concentrations",
                       system_size = 1L, orders = rep(1L, length(parameters)),
                       rtol = 1e-6, atol = 1e-6) {
  layout <- observation_layout(data)
  n <- layout$stride - 1L
  .Call(C_calclik, model, as.integer(length(parameters)), as.integer(n * (n + 5) / 2),
        as.integer(system_size), as.double(rtol), as.double(atol), layout$values,
        as.integer(layout$nrows), as.integer(layout$stride), as.integer(orders),
        as.double(parameters), method_code(method))
}

# Maximum-likelihood fit of the rate parameters: the log-likelihood is
# maximised over the log-parameters with the Nelder-Mead simplex or with BFGS
# on numerical gradients; the result has the estimates with 95 % limits from
# a numerical Hessian.
lna_fit <- function(model, data, start, method = "concentrations", system_size = 1L,
                    orders = rep(1L, length(start)),
                    optimiser = c("simplex", "bfgs"),
                    tol = if (optimiser == "simplex") 1e-6 else 1e-3,
                    maxiter = 1000L, hessian_step = 0.01, rtol = 1e-6, atol = 1e-6) {
  optimiser <- match.arg(optimiser)
  layout <- observation_layout(data)
  n <- layout$stride - 1L
  # Optimiser code 2 is BFGS with the tolerance as given (code 1 would turn a
  # tolerance of 0 or less into 1).
  code <- if (optimiser == "simplex") 0L else 2L
  fit <- .Call(C_runmodel, model, as.integer(length(start)), as.integer(n * (n + 5) / 2),
               as.integer(maxiter), as.integer(system_size), as.double(tol),
               as.double(hessian_step), as.double(rtol), as.double(atol), layout$values,
               as.integer(layout$nrows), as.integer(layout$stride), as.integer(orders),
               as.double(start), code, method_code(method), 1L)
  parameter <- names(start)
  if (is.null(parameter)) parameter <- paste0("theta[", seq_along(start), "]")
  data.frame(parameter = parameter, estimate = fit$ES, lower = fit$LC, upper = fit$UC,
             stringsAsFactors = FALSE)
}
