# C source of tovi_lna_parameters: the derivatives of the LNA equations by
# the model's parameters, which the forward sensitivities of the likelihood
# gradient integrate beside the state.
#
# With a the rates, S the stoichiometry and J = S da/dphi, the derivative of
# the equations by parameter k is
#
#   d phi'/dk = S da/dk
#   d V'/dk   = (d_k J) V + V (d_k J)' + S diag(da/dk) S'
#   d m'/dk   = (d_k J) m,          d_k J = S d(da/dphi)/dk.
#
# Everything comes from stats::D() of the checked rate expressions; the
# derivatives are written out in parameter_rate_derivatives() and
# mixed_rate_derivatives(), and the loops of inst/templates/parameters.c.in
# write only what is structurally non-zero: a mass-action constant enters
# its own reactions only, so each column follows the sparsity of S.

# The derivatives of every rate by the parameters: for each reaction, the
# first derivatives (a named list by parameter) and the derivatives of its
# derivatives by species (a list of (s, q, expression), species index s and
# parameter index q), the ones stats::D() finds to be exactly zero left out.
parameter_derivatives <- function(model, structure) {
  parameters <- model$parameters
  species <- model$species
  is_zero <- function(e) is.numeric(e) && all(e == 0)
  lapply(seq_along(structure$rates), function(r) {
    rate <- structure$rates[[r]]
    first <- list()
    for (q in intersect(parameters, expression_names(rate))) {
      e <- rate_derivative(rate, q)
      if (!is_zero(e)) first[[q]] <- e
    }
    mixed <- list()
    by_species <- structure$derivatives[[r]]
    for (s in names(by_species)) {
      for (q in intersect(parameters, expression_names(by_species[[s]]))) {
        e <- rate_derivative(by_species[[s]], q)
        if (!is_zero(e))
          mixed[[length(mixed) + 1L]] <- list(s = match(s, species), q = match(q, parameters),
                                              expression = e)
      }
    }
    list(first = first, mixed = mixed)
  })
}

parameters_source <- function(model, structure, tables, unrolled = NULL) {
  species <- model$species
  parameters <- model$parameters
  n <- length(species)
  derivatives <- parameter_derivatives(model, structure)
  first <- lapply(derivatives, `[[`, "first")
  first_reaction <- rep(seq_along(first), lengths(first))
  first_parameter <- match(unlist(lapply(first, names)), parameters)
  mixed <- unlist(lapply(derivatives, `[[`, "mixed"), FALSE)
  mixed_reaction <- rep(seq_along(derivatives),
                        vapply(derivatives, function(d) length(d$mixed), 0L))
  mixed_species <- vapply(mixed, `[[`, 0, "s")
  mixed_parameter <- vapply(mixed, `[[`, 0, "q")
  entries <- unrolled_parameters(
    tables, list(reaction = first_reaction, parameter = first_parameter),
    list(reaction = mixed_reaction, species = mixed_species, parameter = mixed_parameter), n,
    unrolled_limit(unrolled))
  fill_template("parameters.c.in", list(
    parameters_function = if (is.null(entries)) fill_template("parameters-loops.c.in", list()) else
      fill_template("parameters-unrolled.c.in", list(entries = entries)),
    neq = n * (n + 5L) / 2L, parameter_count = length(parameters),
    parameter_derivatives = length(first_reaction), mixed_derivatives = length(mixed),
    by_parameter_reaction = c_table("by_parameter_reaction", first_reaction - 1L),
    by_parameter = c_table("by_parameter", first_parameter - 1L),
    mixed_reaction = c_table("mixed_reaction", mixed_reaction - 1L),
    mixed_species = c_table("mixed_species", mixed_species - 1L),
    mixed_parameter = c_table("mixed_parameter", mixed_parameter - 1L),
    parameter_derivative_lines = c_assignments(
      "dak", unlist(first, FALSE), sprintf("d a%d / d %s", first_reaction,
                                          parameters[first_parameter]), species, parameters,
      model$inputs),
    mixed_derivative_lines = c_assignments(
      "ddak", lapply(mixed, `[[`, "expression"),
      sprintf("d2 a%d / d %s d %s", mixed_reaction, species[mixed_species],
              parameters[mixed_parameter]), species, parameters, model$inputs)))
}

# The derivatives of a model's LNA equations by its parameters at the LNA
# state y (see parameters_source), as an neq x npar matrix. NULL when the
# model has none (a compile_model() file without tovi_lna_parameters).
lna_parameter_derivatives <- function(model, y, parameters) {
  symbol <- model_symbols(model)$parameters
  if (is.null(symbol))
    return(NULL)
  .Call(C_tovi_lna_parameter_derivatives, symbol$address, as.double(y), as.double(parameters),
        length(state_species(model)))
}
