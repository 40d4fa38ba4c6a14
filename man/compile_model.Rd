\name{compile_model}
\alias{compile_model}
\title{Compile an LNA model written in C}
\description{
  Compiles a C file holding the derivative function of a model's LNA
  equations, loads it, and returns the address that tovi's entry points take
  as their model argument.
}
\usage{
compile_model(file, name = tools::file_path_sans_ext(basename(file)))
}
\arguments{
  \item{file}{Path of the C source file.}
  \item{name}{Name of the derivative function in the file; by default the
    file's base name.}
}
\details{
  The function must have the form
  \code{void name(int* neq, double* t, double* y, double* ydot, double* par)}
  and fill \code{ydot} with the derivatives of the LNA state vector: the
  macroscopic part (n values), the upper triangle of the covariance matrix
  row by row (n(n+1)/2 values) and the fluctuation means (n values).
  Compilation uses \code{R CMD SHLIB} and so needs the compilers R was built
  with.
}
\value{
  The address of the compiled function, an external pointer of class
  \code{"NativeSymbol"}.
}
\examples{
\donttest{
model <- compile_model(tovi_example("lotka_volterra.c"))
}
}
