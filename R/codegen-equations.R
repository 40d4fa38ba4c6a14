# The LNA equations of a generated model and the path sampler's form of
# them (inst/templates/lna.c.in): a header that describes the network, the
# sparse tables, the rates and their first derivatives written out, and the
# template's loops for S a, J V + V J' + S diag(a) S' and J m.

equations_source <- function(network, lna, structure, tables) {
  n <- length(lna$species)
  reactions <- network$reactions
  comments <- vapply(seq_along(reactions), reaction_comment, "", reactions = reactions)
  derivative <- tables$derivative
  derivative_comments <- sprintf("d a%d / d %s", derivative$reaction,
                                 lna$species[derivative$species])
  values <- c(list(
    version = as.character(utils::packageVersion("tovi")),
    reaction_list = paste0(" *   ", comments),
    species = paste(lna$species, collapse = ", "),
    parameters = if (length(lna$parameters)) paste(lna$parameters, collapse = ", ") else "none",
    conservation = conservation_comment(network, lna),
    n = n, nv = n * (n + 1L) / 2L, neq = n * (n + 5L) / 2L, reactions = length(reactions),
    rate_derivatives = nrow(derivative),
    jacobian_entries = length(tables$jacobian$row),
    diffusion_terms = nrow(tables$diffusion),
    rates = c_assignments("a", structure$rates, comments, lna$species, lna$parameters),
    rate_derivative_lines = c_assignments("da", unlist(structure$derivatives, FALSE),
                                          derivative_comments, lna$species, lna$parameters)),
    lna_table_values(tables))
  fill_template("lna.c.in", values)
}

# The header lines on the conservation laws of a network that has any.
conservation_comment <- function(network, lna) {
  laws <- network$conservation$laws
  if (!length(laws) || !nrow(laws))
    return(character())
  c(sprintf(" * Conserved: %s, with the totals %s.", paste(rownames(laws), collapse = ", "),
            paste(network$conservation$totals, collapse = ", ")),
    sprintf(" * The LNA runs on %s; %s follow from them and the totals.",
            paste(lna$species, collapse = ", "),
            paste(network$conservation$dependent, collapse = ", ")),
    sprintf(" * The propensities read all species: %s.", paste(network$species, collapse = ", ")),
    " *")
}
