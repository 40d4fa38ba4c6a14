\name{tovi-package}
\alias{tovi-package}
\alias{tovi}
\docType{package}
\title{Linear noise approximation inference for chemical reaction networks}
\description{
  tovi fits stochastic models of chemical reaction networks to time courses
  of molecule counts with the linear noise approximation (LNA). Its native
  library carries its own Adams/BDF initial-value solver with automatic
  stiffness switching, on which LNA trajectories, likelihoods, maximum
  likelihood fits, profile likelihoods and LNA path sampling are built.
}
\seealso{\code{\link{tovi_routines}}}
