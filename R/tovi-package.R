#' tovi: linear noise approximation inference for chemical reaction networks
#'
#' tovi fits stochastic models of chemical reaction networks to time courses
#' of molecule counts with the linear noise approximation (LNA). A network is
#' written as reactions ([reactions()]); its LNA equations are derived and
#' compiled once per machine. [lna_trajectory()] gives the LNA moments,
#' [lna_loglik()] the log-likelihood of observed counts, and [lna_fit()] the
#' maximum-likelihood estimates with confidence limits. Everything runs on
#' the package's own Adams/BDF solver with automatic stiffness switching.
#' Its errors and warnings have classes that say what went wrong and name the
#' argument ([tovi_conditions]).
#'
#' @seealso [reactions()], [lna_loglik()], [lna_fit()], [tovi_conditions], [tovi_routines()]
#' @keywords internal
#' @useDynLib tovi, .registration = TRUE, .fixes = "C_"
"_PACKAGE"

.onLoad <- function(libname, pkgname) {
  # A fresh token per session: a model whose handle carries another session's
  # token resolves its native code again.
  the$session <- new.env(parent = emptyenv())
  the$loaded <- new.env(parent = emptyenv())
  the$compilations <- 0L
}
