\name{tovi_example}
\alias{tovi_example}
\title{Files of the bundled example}
\description{
  The package ships one example: the LNA equations of a Lotka-Volterra
  predator-prey network and a data set simulated from that network.
}
\usage{
tovi_example(name = c("lotka_volterra.c", "lotka_volterra.csv"))
}
\arguments{
  \item{name}{File name: \code{"lotka_volterra.c"}, the model's derivative
    function (prey birth, predation and predator death, with rates on the
    concentration scale), or \code{"lotka_volterra.csv"}, observations of
    the prey and predator counts every half time unit, simulated by
    Gillespie's method with system size 200 and rates 0.5, 0.5 and 0.3.}
}
\value{The path of the installed file.}
\examples{
head(read.csv(tovi_example("lotka_volterra.csv")))
}
