# The propensities of a generated model (inst/templates/propensities.c.in):
# one case per reaction of the whole network, on molecule counts.

propensities_source <- function(network) {
  reactions <- network$reactions
  species <- network$species
  slot <- length(network$parameters) + 3L * (seq_along(network$inputs) - 1L)
  names <- list2env(as.list(c(
    stats::setNames(sprintf("(x[%d] / omega)", seq_along(species) - 1L), species),
    stats::setNames(sprintf("k[%d]", seq_along(network$parameters) - 1L), network$parameters),
    stats::setNames(sprintf("(k[%d] + k[%d] * (t - k[%d]))", slot, slot + 1L, slot + 2L),
                    network$inputs),
    time = "t")), parent = emptyenv())
  cases <- vapply(seq_along(reactions), function(r) {
    sprintf("    case %d: return %s;  /* %s */", r - 1L,
            propensity_text(reactions[[r]], r, species, names),
            reaction_comment(reactions, r))
  }, "")
  fill_template("propensities.c.in", list(cases = cases, reactions = length(reactions)))
}

# C text of one propensity: c_r prod(choose(x_i, r_i)) under mass action,
# omega a(x / omega) for a rate law.
propensity_text <- function(reaction, r, species, names) {
  if (is.null(reaction$constant))
    return(sprintf("omega * %s", c_expression(reaction$rate, names)))
  factors <- sprintf("c[%d]", r - 1L)
  for (s in names(reaction$reactants))
    factors <- c(factors, choose_text(sprintf("x[%d]", match(s, species) - 1L),
                                      reaction$reactants[[s]]))
  paste(factors, collapse = " * ")
}

# choose(x, r) for a count x, as C text: x (x - 1) ... (x - r + 1) / r!.
choose_text <- function(x, r) {
  if (r == 1L)
    return(x)
  factors <- c(x, sprintf("(%s - %s)", x, vapply(seq_len(r - 1L), c_number, "")))
  sprintf("(%s / %s)", paste(factors, collapse = " * "), c_number(factorial(r)))
}
