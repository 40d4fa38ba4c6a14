# The Jacobian of the LNA equations by phi (inst/templates/jacobian.c.in):
# the second derivatives of the rates written out, and the loops
# (jacobian-loops.c.in) that add, for each of them, its terms of
# d_k J V + V d_k J' and d_k J m, and for each first derivative its term of
# S diag(d_k a) S'; for a small network the same sums written out
# (jacobian-unrolled.c.in, R/codegen-unrolled.R). The cost follows the
# second derivatives and the stoichiometry, not n^3.

jacobian_source <- function(lna, structure, tables, unrolled = NULL) {
  n <- length(lna$species)
  second <- unlist(structure$second, FALSE)
  reaction <- rep(seq_along(structure$second), lengths(structure$second))
  first <- vapply(second, `[[`, 0, "l")
  last <- vapply(second, `[[`, 0, "k")
  comments <- sprintf("d2 a%d / d %s d %s", reaction, lna$species[first], lna$species[last])
  entries <- unrolled_jacobian(tables, list(reaction = reaction, first = first, last = last), n,
                               unrolled_limit(unrolled))
  fill_template("jacobian.c.in", list(
    jacobian_function = if (is.null(entries)) fill_template("jacobian-loops.c.in", list()) else
      fill_template("jacobian-unrolled.c.in", list(entries = entries)),
    n = n, nv = n * (n + 1L) / 2L, second_derivatives = length(second),
    rate_derivative_reaction = c_table("rate_derivative_reaction",
                                       tables$derivative$reaction - 1L),
    rate_derivative_species = c_table("rate_derivative_species", tables$derivative$species - 1L),
    second_reaction = c_table("second_reaction", reaction - 1L),
    second_first = c_table("second_first", first - 1L),
    second_second = c_table("second_second", last - 1L),
    second_derivative_lines = c_assignments("dda", lapply(second, `[[`, "expression"), comments,
                                            lna$species, lna$parameters, lna$inputs)))
}

# The blocks of a model's analytic Jacobian at the LNA state y (see
# jacobian_source): list(j =, d_v =, d_m =) as matrices. NULL when the model
# has none (a compile_model() file without tovi_lna_jacobian).
lna_jacobian_blocks <- function(model, y, parameters) {
  symbol <- model_symbols(model)$jacobian
  if (is.null(symbol))
    return(NULL)
  .Call(C_tovi_lna_jacobian_blocks, symbol$address, as.double(y), as.double(parameters),
        length(state_species(model)))
}
