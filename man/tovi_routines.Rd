\name{tovi_routines}
\alias{tovi_routines}
\title{Native routines of the tovi library}
\description{
  Lists the routines that the package's shared library exports and whether
  R's native symbol lookup finds each of them.
}
\usage{
tovi_routines()
}
\value{
  A data frame with one row per routine: \code{routine} (the symbol name: the solver routines, its state blocks, the integration wrapper, the R entry points, the likelihood functions and the random-number routines),
  \code{part} (the part of the library it belongs to) and \code{found}
  (whether \code{is.loaded} finds it in the package's library).
}
\examples{
routines <- tovi_routines()
all(routines$found)
}
