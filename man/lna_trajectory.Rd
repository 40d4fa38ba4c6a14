\name{lna_trajectory}
\alias{lna_trajectory}
\title{LNA trajectories of a model}
\description{
  Integrates the LNA equations of a compiled model from \code{start} through
  the output \code{times} and returns, for every output time, the
  macroscopic part, the fluctuation means and the covariance matrix.
}
\usage{
lna_trajectory(model, state, times, parameters, start = 0,
               means = rep(0, length(state)),
               covariance = rep(0, length(state) * (length(state) + 1) / 2),
               rtol = 1e-6, atol = 1e-6)
}
\arguments{
  \item{model}{The compiled model, as returned by \code{\link{compile_model}}.}
  \item{state}{The initial macroscopic state, one value per species.}
  \item{times}{The output times. Each interval starts at the previous
    output time (the first at \code{start}) and continues from the state
    reached.}
  \item{parameters}{The model's parameters on the natural scale.}
  \item{start}{The time of the initial state.}
  \item{means}{The initial fluctuation means.}
  \item{covariance}{The initial covariance matrix as its upper triangle,
    row by row.}
  \item{rtol, atol}{Relative and absolute tolerance of the solver.}
}
\value{
  A list with one element per output time, each a list with \code{Time},
  \code{ODE} (the macroscopic part), \code{MEAN} (the fluctuation means) and
  \code{VAR} (the covariance matrix). The values are in the units of the
  model and the initial state.
}
\seealso{\code{\link{lna_loglik}}, \code{\link{compile_model}}}
\examples{
\donttest{
model <- compile_model(tovi_example("lotka_volterra.c"))
path <- lna_trajectory(model, state = c(0.75, 0.8), times = 1:5,
                       parameters = c(0.5, 0.5, 0.3))
path[[5]]
}
}
