\name{lna_loglik}
\alias{lna_loglik}
\title{Log-likelihood of observed counts under the LNA}
\description{
  The log-likelihood of a time series of molecule counts at one parameter
  vector, under one of the four LNA approximations.
}
\usage{
lna_loglik(model, data, parameters, method = "concentrations",
           system_size = 1L, orders = rep(1L, length(parameters)),
           rtol = 1e-6, atol = 1e-6)
}
\arguments{
  \item{model}{The compiled model, as returned by \code{\link{compile_model}}.}
  \item{data}{A numeric matrix or data frame with one row per observation:
    the observation time, then the counts of each species in the model's
    species order.}
  \item{parameters}{The model's parameters on the natural scale.}
  \item{method}{\code{"concentrations"} (restarting at every observation,
    on the concentration scale), \code{"molecules"} (restarting, on the
    molecule-count scale), \code{"non-restarting"}, \code{"by-interval"}
    (the non-restarting method evaluated interval by interval), or the
    integer method code 1, 0, 4 or 3.}
  \item{system_size}{The system size: molecule count = system size x
    concentration.}
  \item{orders}{The reaction order of each parameter.}
  \item{rtol, atol}{Relative and absolute tolerance of the solver.}
}
\value{
  The log-likelihood, a number. The method's name is printed first. A
  log-likelihood that is not a number prints the parameters and ends with
  an error.
}
\seealso{\code{\link{lna_trajectory}}, \code{\link{compile_model}}}
\examples{
\donttest{
model <- compile_model(tovi_example("lotka_volterra.c"))
counts <- read.csv(tovi_example("lotka_volterra.csv"))
lna_loglik(model, counts, c(0.5, 0.5, 0.3), system_size = 200,
           orders = c(1L, 2L, 1L))
}
}
