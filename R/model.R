# The model object: a reaction network (or hand-written LNA equations), its
# generated source and a handle to its compiled code.

#' A model from a reaction network
#'
#' Builds a model from reactions written as text. The LNA equations, the
#' propensities for exact simulation and the path sampler's derivative are
#' derived from the network and compiled; a network compiled before on this
#' machine is loaded from the cache (see [model_cache_dir()]) without calling
#' the compiler.
#'
#' @section Reactions:
#' Each argument is one reaction, `"prey + predator -> 2 predator"`, with
#' `0` (or nothing) for no species and whole-number coefficients. The
#' argument's name is the reaction's rate constant under mass action. A
#' reaction made with [reaction()] carries a rate law of its own instead;
#' its name, if any, is only a label. Species are taken in order of first
#' appearance in the reactions, parameters in order of first appearance of
#' the rate constants and of the free names of the rate laws that are not
#' species, unless `species` or `parameters` fix the order.
#'
#' Names of species and parameters are letters, digits and underscores,
#' starting with a letter; C and R keywords, `exp`, `log`, `sqrt`, `time` and
#' `series` are refused (`time` may appear in a rate law as the time). A
#' model that breaks a rule is an error of class `tovi_error_model` that
#' quotes the reaction. A network whose LNA would
#' integrate more than 301 species (counted after the reduction by its
#' conservation laws), past what the solver integrates, is refused before
#' any code is generated.
#'
#' @section Time and inputs:
#' A rate law may use `time` and the inputs that `inputs` declares. A name
#' of a rate law that is neither a species nor a declared input is a
#' parameter, as before: inputs are never inferred, so that a misspelt
#' input is a parameter the user sees in the model's print rather than a
#' silent column of the data. The values of the inputs are given where the
#' model is used (the `inputs` argument of [lna_trajectory()],
#' [lna_loglik()], [lna_fit()] and [simulate()]): a data frame of `time`
#' and one column per input, optionally with a `series` column. A
#' `"constant"` input holds the value of a row from its time until the
#' next row's time; a `"linear"` one is interpolated linearly between rows;
#' both hold their first value before the first row and their last after
#' the last. Every row's time is a breakpoint at which an integration stops
#' and starts again, so that the solver never steps across a jump or a
#' kink. Inputs and the time are neither species nor parameters: the
#' Jacobian and the parameter derivatives are taken with them fixed, so
#' sensitivities keep working.
#'
#' In the generated code the time is the argument `t` of every function,
#' and each input reads three numbers that follow the parameters in `par`:
#' within a piece between two breakpoints the input is
#' \eqn{u(t) = u_0 + s (t - t_0)}, with \eqn{u_0}, the slope \eqn{s}
#' (zero for a constant input) and \eqn{t_0} written by the library at the
#' start of every piece.
#'
#' @section Scales and the mass-action convention:
#' Counts \eqn{X}, system size \eqn{\Omega} and concentrations
#' \eqn{\phi = X / \Omega}. The parameters are macroscopic rate constants
#' \eqn{k} on the concentration scale. A mass-action reaction whose
#' reactants have coefficients \eqn{r_i} has
#' \itemize{
#'   \item on molecule counts, the propensity
#'     \eqn{c \prod_i \binom{X_i}{r_i}} with the stochastic constant
#'     \eqn{c = k \Omega^{1 - \sum_i r_i}};
#'   \item on concentrations, the macroscopic rate
#'     \eqn{k \prod_i \phi_i^{r_i} / r_i!}, so that the propensity is
#'     \eqn{\Omega} times the macroscopic rate for large counts.
#' }
#' The dimerisation `2 A -> B` thus has the propensity \eqn{c A (A - 1) / 2}
#' and the macroscopic rate \eqn{k \phi_A^2 / 2}. With `system_size = 1`
#' concentrations are counts. A rate law \eqn{a(\phi)} of [reaction()] has
#' the propensity \eqn{\Omega a(X / \Omega)}.
#'
#' @section LNA equations:
#' With \eqn{S} the stoichiometry matrix, \eqn{a(\phi)} the vector of
#' macroscopic rates and \eqn{J = S \, \partial a / \partial \phi} (derived
#' symbolically with [stats::D()]), the model integrates
#' \deqn{\dot\phi = S a(\phi), \quad \dot V = J V + V J^T + S \,
#'   \mathrm{diag}(a) S^T, \quad \dot m = J m.}
#' The counts are approximately normal with mean
#' \eqn{\Omega \phi + \sqrt{\Omega} m} and covariance \eqn{\Omega V}.
#'
#' @section Conservation laws:
#' A conservation law is a combination \eqn{c^T X} of the counts that no
#' reaction changes (\eqn{c^T S = 0}), such as the enzyme \eqn{E + SE} and
#' the substrate \eqn{S + SE + P} of Michaelis-Menten kinetics, the
#' population \eqn{S + I + R} of an epidemic or the promoter
#' \eqn{on + off} of a gene switch. Along such a law the LNA covariance is
#' singular, so the model finds the laws when it is built (an integer basis
#' of the left null space of \eqn{S}, non-negative where the basis allows),
#' shows them when it prints, and runs its LNA on the independent species
#' only: one dependent species per law (chosen so that the laws' block of
#' the dependent species is well conditioned) follows from the totals
#' \eqn{T = C X} and the independent counts, \eqn{X = M X_{ind} + B T}. The
#' rates are written with the dependent species replaced by their
#' expressions, the totals (on the concentration scale) entering the
#' generated code as parameters after the rate constants.
#'
#' Users never see the reduction: states, data and results name every
#' species. The totals come from the initial state ([lna_trajectory()],
#' [simulate()]) or from the start of each series of data: its first row
#' where every species is counted exactly (a later row whose counts break a
#' law is refused, naming the law, the row and the series), or the mean of
#' the start state that the first row and `initial` give (see
#' [lna_loglik()], "Observation model").
#'
#' @param ... The reactions: character strings named by their rate constant,
#'   or [reaction()] objects.
#' @param species,parameters Optional character vectors fixing the order of
#'   the species (the state and data columns) and of the parameters.
#' @param inputs The names in the rate laws that are inputs, functions of
#'   time given as data (see "Time and inputs"): a character vector of
#'   names, each piecewise constant, or a named one whose values say how
#'   each is read between the rows of its table, `"constant"` or `"linear"`
#'   (`c(inducer = "constant", temperature = "linear")`).
#' @return An object of class `"tovi_model"`, a list with the species, the
#'   parameters, the stoichiometry matrix (`stoichiometry`, species by
#'   reactions), the reaction order of each parameter (`orders`, `NA` where
#'   a parameter has none), the number of LNA equations (`neq`, of the
#'   independent species), the conservation laws (`conservation`: the
#'   matrix `laws`, laws by species, named by the laws, the `independent`
#'   and `dependent` species, and the maps `map` and `offset`, \eqn{M} and
#'   \eqn{B}), the
#'   generated C source (`source`) and a handle to the compiled code. The
#'   handle is resolved again wherever the model is used: after
#'   [saveRDS()] and [readRDS()], in a new session, or on a parallel worker,
#'   where the model is recompiled from its source if the cache is empty.
#' @seealso [reaction()], [lna_loglik()], [lna_trajectory()], [lna_fit()]
#' @examples
#' lv <- reactions(
#'   birth     = "prey -> 2 prey",
#'   predation = "prey + predator -> 2 predator",
#'   death     = "predator -> 0"
#' )
#' lv
#' lv$stoichiometry
#'
#' # Michaelis-Menten conversion of S into P, with S made at a constant rate
#' mm <- reactions(
#'   supply = "0 -> S",
#'   reaction("S -> P", rate = "vmax * S / (km + S)"),
#'   decay = "P -> 0"
#' )
#' mm$orders
#'
#' # Mass-action enzyme kinetics conserve the enzyme and the substrate: the
#' # LNA runs on S and SE, and E and P follow from the totals
#' enzyme <- reactions(bind = "S + E -> SE", unbind = "SE -> S + E",
#'                     cat = "SE -> P + E")
#' enzyme
#' enzyme$conservation$laws
#' lna_trajectory(enzyme, initial = c(S = 100, E = 20, SE = 0, P = 0),
#'                times = 0:4, parameters = c(bind = 0.01, unbind = 0.1, cat = 0.1))
#' @export
reactions <- function(..., species = NULL, parameters = NULL, inputs = NULL) {
  network <- read_network(list(...))
  inputs <- check_input_declaration(inputs)
  names <- network_names(network, species, parameters, names(inputs))
  model <- network_model(network, names$species, names$parameters, inputs)
  model_symbols(model)
  model
}

# The model object of a checked network.
network_model <- function(network, species, parameters, inputs = character()) {
  n <- length(species)
  labels <- vapply(seq_along(network), function(r) {
    if (is.na(network[[r]]$label)) paste0("reaction", r) else network[[r]]$label
  }, "")
  labels <- make.unique(labels)
  coefficient_matrix <- function(side) {
    m <- matrix(0L, n, length(network), dimnames = list(species, labels))
    for (r in seq_along(network)) {
      counts <- network[[r]][[side]]
      m[names(counts), r] <- counts
    }
    m
  }
  reactants <- coefficient_matrix("reactants")
  products <- coefficient_matrix("products")
  reaction_order <- colSums(reactants)
  constant <- vapply(network, function(r) if (is.null(r$constant)) NA_integer_ else
    match(r$constant, parameters), integer(1))

  # A parameter's order is the order of the mass-action reactions it is the
  # constant of, when they agree and it appears in no rate law.
  orders <- stats::setNames(rep(NA_integer_, length(parameters)), parameters)
  for (p in seq_along(parameters)) {
    in_laws <- any(vapply(network, function(r) !is.null(r$rate) &&
                            parameters[p] %in% expression_names(r$rate), logical(1)))
    own <- unique(reaction_order[which(constant == p)])
    if (!in_laws && length(own) == 1L) orders[p] <- as.integer(own)
  }

  S <- products - reactants
  check_network_size(S)
  conservation <- network_conservation(S, parameters)
  description <- list(species = species, parameters = parameters, inputs = names(inputs),
                      stoichiometry = S, reactions = network)
  source <- if (nrow(conservation$laws)) {
    generate_source(c(description, list(conservation = conservation)),
                    lna_system(description, conservation))
  } else {
    generate_source(description)
  }
  validate_tovi_model(new_tovi_model(
    species, parameters, orders, "network", source,
    c(lna = "tovi_lna", sampler = "tovi_lna_sampler", propensity = "tovi_propensity",
      propensities = "tovi_propensities",
      if (uses_time(network) || length(inputs)) c(propensity_bound = "tovi_propensity_bound")),
    state = conservation$independent,
    reactions = network, stoichiometry = S, reactants = reactants,
    reaction_order = reaction_order, rate_constant = constant, conservation = conservation,
    inputs = inputs, timed = uses_time(network)))
}

# The system the LNA of a network with conservation laws runs on: the
# independent species, the rate constants followed by the totals, the rows
# of S of the independent species, and the rates with every dependent
# species written through the totals (so that stats::D() derives the
# Jacobian and the parameter derivatives of the reduced system).
lna_system <- function(network, conservation) {
  list(species = conservation$independent,
       parameters = c(network$parameters, conservation$totals),
       stoichiometry = network$stoichiometry[conservation$independent, , drop = FALSE],
       inputs = network$inputs, reactions = network$reactions,
       rates = reduced_rates(lapply(network$reactions, macroscopic_rate), conservation))
}

# The one constructor of the class: what every model carries (species,
# parameters, their reaction orders, the source, its key, the names of its
# native functions and a handle to them) and, for a network, the fields in
# `...` that describe it.
new_tovi_model <- function(species, parameters, orders, kind, source, symbol_names, ...,
                           state = species) {
  n <- length(state)
  structure(c(list(species = species, parameters = parameters, orders = orders,
                   neq = as.integer(n * (n + 5L) / 2L), kind = kind, source = source,
                   key = source_key(source), symbol_names = symbol_names,
                   native = new_native_handle()),
              list(...)), class = "tovi_model")
}

# Stops unless model is a well-formed "tovi_model"; returns it. Run on every
# model a user-level function receives, since a model may come back from a
# file or have been edited. Hashing the source is the one costly check, so a
# handle remembers the source it has seen match its key.
validate_tovi_model <- function(model, arg = "model") {
  problem <- function(what) tovi_stop("model",
                                      sprintf("'%s' is not a valid tovi model: %s", arg, what),
                                      arg = arg)
  if (!inherits(model, "tovi_model"))
    tovi_stop("argument",
              sprintf("'%s' must be a model made by reactions() or compile_model(), not %s", arg,
                      class(model)[1]), arg = arg)
  if (!is.character(model$species) || length(model$species) < 1L || anyNA(model$species) ||
      anyDuplicated(model$species))
    problem("its species are not a set of names")
  if (!is.character(model$parameters) || anyNA(model$parameters) ||
      anyDuplicated(model$parameters))
    problem("its parameters are not a set of names")
  # The LNA state holds one species fewer per conservation law.
  laws <- model$conservation$laws
  n <- length(model$species) - (if (is.null(laws)) 0L else nrow(laws))
  if (!identical(model$neq, as.integer(n * (n + 5L) / 2L)))
    problem("'neq' does not match the number of species")
  if (!is.null(laws) && (!identical(colnames(laws), model$species) ||
                         !identical(rownames(model$conservation$map), model$species) ||
                         length(model$conservation$independent) != n))
    problem("its conservation laws do not match its species")
  if (!is.integer(model$orders) || length(model$orders) != length(model$parameters))
    problem("'orders' must hold one integer per parameter")
  if (!is.character(model$source) || length(model$source) != 1L || is.na(model$source))
    problem("it carries no source")
  if (!is.environment(model$native))
    problem("it has no native handle")
  if (!is.null(model$defaults)) check_model_defaults(model$defaults, model, problem)
  if (!identical(model$native$checked_source, model$source)) {
    if (!identical(model$key, source_key(model$source)))
      problem("its source does not match its key (was it edited?)")
    model$native$checked_source <- model$source
  }
  model
}

# The validated model of a user-level function's argument.
check_model <- function(model) validate_tovi_model(model)

# Default values a model carries (read_sbml() gives a model the file's
# parameter values and initial amounts): `parameters`, named rate constants,
# and `initial`, named amounts on the concentration scale; either may leave
# out what the file does not give.
check_model_defaults <- function(defaults, model, problem) {
  if (!is.list(defaults) || length(setdiff(names(defaults), c("parameters", "initial"))))
    problem("'defaults' must be a list of 'parameters' and 'initial'")
  for (field in names(defaults)) {
    values <- defaults[[field]]
    known <- if (field == "parameters") model$parameters else model$species
    if (!is.double(values) || is.null(names(values)) || !all(names(values) %in% known) ||
        anyDuplicated(names(values)) || any(!is.finite(values)) ||
        (field == "initial" && any(values < 0)))
      problem(sprintf("its default %s are not finite values named by its %s", field,
                      if (field == "parameters") "parameters" else "species"))
  }
}

# The model with default values (see check_model_defaults()).
set_model_defaults <- function(model, parameters = NULL, initial = NULL) {
  defaults <- list(parameters = parameters, initial = initial)
  model$defaults <- defaults[lengths(defaults) > 0L]
  if (!length(model$defaults)) model$defaults <- NULL
  validate_tovi_model(model)
}

# A user-level function's `parameters` (or `start`) or `initial` argument,
# completed from the model's defaults: the values given override the
# defaults by name, and a missing argument is the defaults. The default
# initial amounts are on the concentration scale, so as counts they scale
# with the system size. Without defaults, the argument is returned as given,
# and a missing one is an error that names it.
model_default <- function(model, field, given, system_size = 1, what = field) {
  default <- if (inherits(model, "tovi_model") && is.list(model$defaults))
    model$defaults[[field]]
  if (!is.null(default) && field == "initial")
    default <- default * check_system_size(system_size)
  if (missing(given)) {
    if (!is.null(default))
      return(default)
    if (field == "parameters" && inherits(model, "tovi_model") && !length(model$parameters))
      return(numeric())
    names <- if (field == "initial") model$species else model$parameters
    tovi_stop("argument", sprintf("'%s' must give the %s: %s", what,
                                  if (field == "initial") "counts at the first time" else
                                    "rate constants",
                                  paste(names, collapse = ", ")),
              arg = what)
  }
  given_names <- names(given)
  if (is.null(default) || !is.numeric(given) || is.null(given_names) || anyNA(given_names) ||
      any(given_names == "") || anyDuplicated(given_names))
    return(given)
  default[given_names] <- given
  default
}

#' @export
format.tovi_model <- function(x, ...) {
  species <- x$species
  parameters <- x$parameters
  describe_order <- function(p) {
    if (is.na(x$orders[[p]])) sprintf("%s (no reaction order)", p)
    else sprintf("%s (order %d)", p, x$orders[[p]])
  }
  lines <- character()
  if (identical(x$kind, "network")) {
    lines <- c(lines, sprintf("<tovi model> %d reaction%s, %d species, %d parameter%s",
                              ncol(x$stoichiometry), if (ncol(x$stoichiometry) == 1L) "" else "s",
                              length(species), length(parameters),
                              if (length(parameters) == 1L) "" else "s"))
  } else {
    lines <- c(lines, sprintf("<tovi model> hand-written LNA equations (%s), %d species, %d parameter%s",
                              x$symbol_names[["lna"]], length(species), length(parameters),
                              if (length(parameters) == 1L) "" else "s"))
  }
  lines <- c(lines, paste("Species:   ", paste(species, collapse = ", ")))
  if (identical(x$kind, "network")) {
    labels <- colnames(x$stoichiometry)
    texts <- vapply(x$reactions, function(r) canonical_text(r$reactants, r$products), "")
    laws <- vapply(seq_along(x$reactions), function(r) {
      paste(deparse(macroscopic_rate(x$reactions[[r]]), width.cutoff = 500L), collapse = " ")
    }, "")
    lines <- c(lines, "Reactions (rate on the concentration scale):",
               sprintf("  %-*s  %-*s  %s", max(nchar(labels)), labels, max(nchar(texts)), texts,
                       laws))
  }
  lines <- c(lines, paste("Parameters:", if (length(parameters))
    paste(vapply(parameters, describe_order, ""), collapse = ", ") else "none"))
  inputs <- model_inputs(x)
  if (length(inputs) || isTRUE(x$timed))
    lines <- c(lines, paste0("Inputs:     ", if (length(inputs)) paste(sprintf(
      "%s (%s)", names(inputs), ifelse(inputs == "linear", "linear", "piecewise constant")),
      collapse = ", ") else "none", if (isTRUE(x$timed)) "; the rate laws read the time"))
  for (field in names(x$defaults)) {
    values <- x$defaults[[field]]
    lines <- c(lines, paste(if (field == "parameters") "Default parameters:" else
      "Default initial amounts:", paste(names(values), "=", vapply(values, format, ""), collapse = ", ")))
  }
  if (identical(x$kind, "network")) {
    table <- utils::capture.output(print(x$stoichiometry))
    lines <- c(lines, "Stoichiometry:", paste0("  ", table))
  }
  if (has_laws(x)) {
    conservation <- x$conservation
    lines <- c(lines, sprintf("Conservation laws: %s",
                              paste(rownames(conservation$laws), collapse = ", ")),
               sprintf("  the LNA runs on %s; %s follow%s from the totals",
                       paste(conservation$independent, collapse = ", "),
                       paste(conservation$dependent, collapse = ", "),
                       if (length(conservation$dependent) == 1L) "s" else ""))
  }
  lines
}

#' @export
print.tovi_model <- function(x, ...) {
  writeLines(format(x, ...))
  invisible(x)
}

#' A model from hand-written LNA equations in C
#'
#' Compiles a C file holding the derivative function of a model's LNA
#' equations, for experts who derive them by hand; [reactions()] derives them
#' from a network. The species and parameters must be declared, so that the
#' data, states and parameters passed to the model are checked against them
#' and nothing is read or written outside the state vector.
#'
#' The function must have the form
#' `void name(int* neq, double* t, double* y, double* ydot, double* par)` and
#' fill all `neq` entries of `ydot` with the derivatives of the LNA state
#' vector: the macroscopic part (n values), the upper triangle of the
#' covariance matrix row by row (n(n+1)/2 values) and the fluctuation means
#' (n values), with `par` the parameters in the declared order. The file must
#' be self-contained (it may include system headers only), since the model
#' carries its text to be recompiled elsewhere.
#'
#' The file may also define the Jacobian of the LNA equations by the
#' macroscopic part, which lets the solver take its stiff steps in the
#' structure of the LNA system (much faster for many species):
#' `void tovi_lna_jacobian(int* neq, double* t, double* y, double* par,
#' double* j, double* d_v, double* d_m)` stores \eqn{\partial \phi' /
#' \partial \phi} in `j` (n x n), the derivatives of the covariance triangle
#' by \eqn{\phi} in `d_v` (n(n+1)/2 x n, rows in the order of the state
#' vector) and those of the fluctuation means in `d_m` (n x n), all by
#' columns, into arrays the caller has set to zero. Without it the solver
#' forms the Jacobian from difference quotients. [reactions()] always
#' generates it.
#'
#' The derivative function must not call R's API: no `Rf_error()`,
#' `warning()`, `R_CheckUserInterrupt()`, printing or allocation of R
#' objects, and it must not start another integration. It is called many
#' times per solver step with no R error handling around it, so an R error
#' raised inside it jumps over the library's internal frames: the memory they
#' hold is lost and GSL's error handler is not restored. A model that cannot
#' compute its derivatives should return NaN instead; the likelihood then
#' ends with an error. The models that [reactions()] generates never call R.
#'
#' The `.Call` entry points of the library take the model as the address that
#' `getNativeSymbolInfo(name, PACKAGE = dll)$address` gives. That address
#' cannot be checked further: tovi cannot tell whether the function it points
#' to has the derivative function's arguments, and the address of any other
#' function ends R. Models made by this function or [reactions()] carry the
#' right address.
#'
#' @param file Path of the C source file.
#' @param species The species, in the order of the state vector.
#' @param parameters The parameters, in the order of the `par` array.
#' @param orders Optional reaction order of each parameter, named or in the
#'   order of `parameters`, for the `"molecules"` likelihood method; `NA`
#'   where a parameter has none.
#' @param name Name of the derivative function in the file; by default the
#'   file's base name.
#' @return An object of class `"tovi_model"`; see [reactions()].
#' @examples
#' # A hand-written file would do; here the C that reactions() generates for
#' # a network serves as one.
#' decay <- reactions(k = "A -> 0")
#' file <- tempfile(fileext = ".c")
#' writeLines(decay$source, file)
#' hand <- compile_model(file, species = "A", parameters = "k", orders = 1,
#'                       name = "tovi_lna")
#' hand
#' lna_trajectory(hand, initial = c(A = 100), times = 0:3, parameters = c(k = 0.5))
#' @export
compile_model <- function(file, species, parameters, orders = NULL,
                          name = tools::file_path_sans_ext(basename(file))) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file))
    tovi_stop("argument", "'file' must be the path of an existing C source file", arg = "file")
  if (dir.exists(file))
    tovi_stop("argument", sprintf("'file' is the folder '%s', not a C source file", file),
              arg = "file")
  if (!is.character(name) || length(name) != 1L || is.na(name) ||
      !grepl("^[A-Za-z_][A-Za-z0-9_]*$", name))
    tovi_stop("argument", "'name' must be the name of the derivative function, a C identifier",
              arg = "name")
  if (missing(species))
    tovi_stop("argument",
              "'species' must name the model's species, in the order of the state vector",
              arg = "species")
  if (missing(parameters))
    tovi_stop("argument",
              "'parameters' must name the model's parameters, in the order of the par array",
              arg = "parameters")
  check_declared_names(species, "species", minimum = 1L)
  check_declared_names(parameters, "parameters", minimum = 0L)
  if (length(intersect(species, parameters)))
    tovi_stop("argument",
              paste0("'species' and 'parameters' share ",
                     paste(intersect(species, parameters), collapse = ", ")),
              arg = "species")
  declared_orders <- stats::setNames(rep(NA_integer_, length(parameters)), parameters)
  if (!is.null(orders))
    declared_orders[] <- match_orders(orders, parameters)

  if (file.access(file, 4L) != 0L)
    tovi_stop("argument", sprintf("'file' names '%s', which cannot be read", file), arg = "file")
  source <- paste(readLines(file, warn = FALSE), collapse = "\n")
  model <- new_tovi_model(species, parameters, declared_orders, "hand-written", source,
                          c(lna = name))
  validate_tovi_model(model)
  model_symbols(model)
  model
}

check_declared_names <- function(names, what, minimum) {
  if (!is.character(names) || anyNA(names) || length(names) < minimum)
    tovi_stop("argument", sprintf("'%s' must be a character vector of names", what), arg = what)
  if (anyDuplicated(names))
    tovi_stop("argument", sprintf("'%s' names %s twice", what, names[anyDuplicated(names)]),
              arg = what)
  for (name in names) {
    problem <- name_problem(name)
    if (!is.null(problem))
      tovi_stop("argument", sprintf("'%s': '%s' %s", what, name, problem), arg = what)
  }
}

match_orders <- function(orders, parameters) {
  if (!is.numeric(orders) && !(is.logical(orders) && all(is.na(orders))))
    tovi_stop("argument", "'orders' must be whole numbers, one per parameter", arg = "orders")
  orders <- match_named(orders, parameters, "orders", "parameter")
  known <- !is.na(orders)
  if (any(orders[known] != round(orders[known]) | orders[known] < 0 | orders[known] > 100))
    tovi_stop("argument", "'orders' must be whole numbers from 0 to 100 (or NA)", arg = "orders")
  as.integer(orders)
}

#' Files of the bundled example
#'
#' The package ships a Lotka-Volterra predator-prey data set,
#' `"lotka_volterra.csv"`: 61 rows of prey and predator counts (columns
#' `time`, `prey`, `predator`) simulated by Gillespie's method from the
#' network
#' `reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator", death = "predator -> 0")`
#' with system size 200 and rates `birth = 0.5`, `predation = 0.5`,
#' `death = 0.3` on the concentration scale.
#'
#' It also ships `"gene_expression.xml"`, an SBML file of a gene-expression
#' model (transcription, translation and the decay of mRNA and protein in a
#' cell of volume 2, with concentrations and a local parameter) to be read
#' with [read_sbml()].
#'
#' @param name File name.
#' @return The path of the installed file.
#' @examples
#' counts <- read.csv(tovi_example("lotka_volterra.csv"))
#' head(counts)
#' tovi_example("gene_expression.xml")
#' @export
tovi_example <- function(name = c("lotka_volterra.csv", "gene_expression.xml")) {
  name <- tovi_match_arg(name)
  system.file("extdata", name, package = "tovi", mustWork = TRUE)
}
