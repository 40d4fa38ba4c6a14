#' Native routines of the tovi library
#'
#' Lists the routines that the package's shared library exports for native
#' callers and whether R's native symbol lookup finds each of them.
#'
#' @return A data frame with one row per routine: `routine` (the symbol
#'   name: the solver routines, its state blocks, the integration wrapper,
#'   the R entry points, the likelihood functions and the random-number
#'   routines), `part` (the part of the library it belongs to) and `found`
#'   (whether [is.loaded()] finds it in the package's library).
#' @examples
#' routines <- tovi_routines()
#' all(routines$found)
#' @export
tovi_routines <- function() {
  groups <- list(
    "solver driver" = c("lsoda_", "stoda_"),
    "Newton matrix" = c("prja_", "solsy_"),
    "coefficients and norms" = c("cfode_", "ewset_", "vmnorm_", "fnorm_", "bnorm_"),
    "dense output" = "intdy_",
    "LU factorisation" = c("dgefa_", "dgesl_", "dgbfa_", "dgbsl_"),
    "messages and constants" = c("xerrwx_", "d1mach_", "i1mcry_"),
    "state blocks" = c("ls0001_", "lsa001_", "eh0001_"),
    "integration" = c("integrate", "dointegration"),
    "R entry points" = c("calcdens", "calclik", "runmodel"),
    "likelihood" = c("llik", "logdens", "logdens2", "logdens3", "logdens4", "ldmvnorm"),
    "fitting" = c("my_f", "my_fdf", "numgrad", "mlik", "mlik2", "my_f2", "optim",
                  "optim2", "proflik", "proflik2", "hessian", "varcov", "genres"),
    "random numbers" = c("arandom_seed", "rand_init", "rand_end", "T", "r",
                         "rmvnorm", "sample_points")
  )
  name <- unlist(groups, use.names = FALSE)
  part <- rep(names(groups), lengths(groups))
  found <- vapply(name, function(symbol) {
    is.loaded(symbol, PACKAGE = "tovi")
  }, logical(1), USE.NAMES = FALSE)
  data.frame(routine = name, part = part, found = found, stringsAsFactors = FALSE)
}
