\name{lna_fit}
\alias{lna_fit}
\title{Maximum-likelihood fit of a model's rate parameters}
\description{
  Maximises the LNA log-likelihood of a time series of molecule counts over
  the logarithms of the rate parameters, with the Nelder-Mead simplex or
  with BFGS on numerical gradients, and returns the estimates with 95 \%
  confidence limits from a numerical Hessian.
}
\usage{
lna_fit(model, data, start, method = "concentrations", system_size = 1L,
        orders = rep(1L, length(start)), optimiser = c("simplex", "bfgs"),
        tol = if (optimiser == "simplex") 1e-6 else 1e-3, maxiter = 1000L,
        hessian_step = 0.01, rtol = 1e-6, atol = 1e-6)
}
\arguments{
  \item{model}{The compiled model, as returned by \code{\link{compile_model}}.}
  \item{data}{A numeric matrix or data frame with one row per observation:
    the observation time, then the counts of each species.}
  \item{start}{Starting values of the parameters, natural scale, all
    positive; names, if any, label the result.}
  \item{method}{The likelihood method, as for \code{\link{lna_loglik}}.}
  \item{system_size}{The system size.}
  \item{orders}{The reaction order of each parameter. With the molecules
    method the parameters are fitted on the molecule-count scale and the
    estimates are converted back to the concentration scale with these
    orders.}
  \item{optimiser}{\code{"simplex"} or \code{"bfgs"}.}
  \item{tol}{The simplex: its size tolerance and the initial step of every
    log-parameter. BFGS: the tolerance on the norm of the gradient.}
  \item{maxiter}{The iteration limit.}
  \item{hessian_step}{The finite-difference step of the Hessian, on the
    log scale.}
  \item{rtol, atol}{Relative and absolute tolerance of the solver.}
}
\value{
  A data frame with one row per parameter: \code{parameter},
  \code{estimate}, and the 95 \% limits \code{lower} and \code{upper}. The
  optimiser's progress is printed as it runs; the fit can be stopped with
  an interrupt (Ctrl-C).
}
\seealso{\code{\link{lna_loglik}}, \code{\link{compile_model}}}
\examples{
\donttest{
model <- compile_model(tovi_example("lotka_volterra.c"))
counts <- read.csv(tovi_example("lotka_volterra.csv"))
lna_fit(model, counts, start = c(birth = 0.4, predation = 0.4, death = 0.4),
        system_size = 200, orders = c(1L, 2L, 1L))
}
}
