# The sparse tables through which the generated loops read the structure of
# the LNA equations: the stoichiometry by reactions and by species, the
# first derivatives of the rates, the structural non-zeros of J = S da/dphi
# with the terms of each, and the terms of S diag(a) S' by position in the
# covariance triangle. Each is built from the non-zeros of S and of the
# derivatives, so that its size and the time to build it grow with those,
# not with the square of the species. Indices are 0-based, as C reads them.

lna_tables <- function(model, structure) {
  n <- length(model$species)
  S <- model$stoichiometry
  nonzero <- which(S != 0, arr.ind = TRUE)  # by reaction, then species
  changed <- data.frame(species = nonzero[, 1], reaction = nonzero[, 2], by = S[nonzero])
  drift <- changed[order(changed$species, changed$reaction), , drop = FALSE]
  derivative <- data.frame(
    reaction = rep(seq_along(structure$derivatives), lengths(structure$derivatives)),
    species = match(unlist(lapply(structure$derivatives, names)), model$species))
  list(changed = changed, drift = drift, derivative = derivative,
       jacobian = jacobian_pattern(changed, derivative),
       diffusion = diffusion_terms(changed, n),
       changed_start = table_starts(changed$reaction, ncol(S)),
       drift_start = table_starts(drift$species, n))
}

# The 0-based start of each group of a table sorted by group (1..groups),
# with the end of the last one after them.
table_starts <- function(group, groups) c(0L, cumsum(tabulate(group, groups)))

# The structural non-zeros of J, by rows and then columns, and their terms:
# J(i, s) is the sum over the reactions r that change species i and whose
# rate reads s of S[i, r] d a_r / d phi_s, in the order of the reactions.
jacobian_pattern <- function(changed, derivative) {
  by_reaction <- split(seq_len(nrow(changed)), factor(changed$reaction,
                                                      levels = unique(derivative$reaction)))
  rows <- by_reaction[as.character(derivative$reaction)]
  terms <- data.frame(row = changed$species[unlist(rows)],
                      column = rep(derivative$species, lengths(rows)),
                      derivative = rep(seq_len(nrow(derivative)), lengths(rows)),
                      by = changed$by[unlist(rows)])
  terms <- terms[order(terms$row, terms$column, terms$derivative), , drop = FALSE]
  key <- paste(terms$row, terms$column)
  first <- !duplicated(key)
  list(terms = terms, row = terms$row[first], column = terms$column[first],
       term_start = c(which(first), nrow(terms) + 1L) - 1L)
}

# The terms of S diag(a) S': S[a, r] S[b, r] a_r at the triangle position of
# (a, b), a <= b, for each pair of species that reaction r changes, sorted
# by position and then reaction.
diffusion_terms <- function(changed, n) {
  pairs <- lapply(split(seq_len(nrow(changed)), changed$reaction), function(rows) {
    index <- which(upper.tri(diag(length(rows)), diag = TRUE), arr.ind = TRUE)
    cbind(rows[index[, 1]], rows[index[, 2]])
  })
  pairs <- do.call(rbind, c(list(matrix(integer(), 0L, 2L)), pairs))
  a <- changed$species[pairs[, 1]]
  b <- changed$species[pairs[, 2]]
  terms <- data.frame(position = triangle_position(pmin(a, b), pmax(a, b), n),
                      reaction = changed$reaction[pairs[, 1]],
                      by = changed$by[pairs[, 1]] * changed$by[pairs[, 2]])
  terms[order(terms$position, terms$reaction), , drop = FALSE]
}

# The 0-based position of V(a, b), a <= b (1-based), in the covariance
# triangle that the state holds row by row.
triangle_position <- function(a, b, n) (a - 1L) * n - (a - 1L) * (a - 2L) / 2L + (b - a)

# The table placeholders of the LNA template.
lna_table_values <- function(tables) {
  jacobian <- tables$jacobian
  list(
    changed_start = c_table("changed_start", tables$changed_start),
    changed_species = c_table("changed_species", tables$changed$species - 1L),
    changed_by = c_table("changed_by", tables$changed$by, "double"),
    drift_start = c_table("drift_start", tables$drift_start),
    drift_reaction = c_table("drift_reaction", tables$drift$reaction - 1L),
    drift_by = c_table("drift_by", tables$drift$by, "double"),
    jacobian_start = c_table("jacobian_start", table_starts(jacobian$row, length(tables$drift_start) - 1L)),
    jacobian_column = c_table("jacobian_column", jacobian$column - 1L),
    jacobian_term_start = c_table("jacobian_term_start", jacobian$term_start),
    jacobian_term_derivative = c_table("jacobian_term_derivative", jacobian$terms$derivative - 1L),
    jacobian_term_by = c_table("jacobian_term_by", jacobian$terms$by, "double"),
    diffusion_position = c_table("diffusion_position", tables$diffusion$position),
    diffusion_reaction = c_table("diffusion_reaction", tables$diffusion$reaction - 1L),
    diffusion_by = c_table("diffusion_by", tables$diffusion$by, "double"))
}
