# The propensities of a generated model (inst/templates/propensities.c.in):
# one case per reaction of the whole network, on molecule counts; for a
# network whose rate laws read the time or inputs, also their upper bounds
# over a stretch of time (inst/templates/propensity-bounds.c.in).

propensities_source <- function(network) {
  reactions <- network$reactions
  species <- network$species
  names <- propensity_names(network, "(x[%d] / omega)", "k[%d]", function(slot)
    sprintf("(k[%d] + k[%d] * (t - k[%d]))", slot, slot + 1L, slot + 2L), "t")
  cases <- vapply(seq_along(reactions), function(r) {
    sprintf("    case %d: return %s;  /* %s */", r - 1L,
            propensity_text(reactions[[r]], r, species, names),
            reaction_comment(reactions, r))
  }, "")
  c(fill_template("propensities.c.in", list(cases = cases, reactions = length(reactions))),
    if (uses_time(reactions) || length(network$inputs)) propensity_bounds_source(network))
}

# The bounds of the propensities whose rate laws read the time or an input,
# in the interval arithmetic of the template; the other reactions' bounds
# are their propensities.
propensity_bounds_source <- function(network) {
  reactions <- network$reactions
  names <- propensity_names(network, "range_point(x[%d] / omega)", "range_point(k[%d])",
                            function(slot) sprintf("range_input(k, %d, t0, t1)", slot),
                            "range_span(t0, t1)")
  timed <- which(vapply(reactions, function(reaction)
    !is.null(reaction$rate) &&
      any(c("time", network$inputs) %in% expression_names(reaction$rate)), logical(1)))
  cases <- vapply(timed, function(r) {
    sprintf("    case %d: return range_bound(range_mul(range_point(omega), %s));  /* %s */",
            r - 1L, c_range_expression(reactions[[r]]$rate, names),
            reaction_comment(reactions, r))
  }, "")
  fill_template("propensity-bounds.c.in", list(cases = cases))
}

# C text of a checked rate expression in the interval arithmetic of
# propensity-bounds.c.in; names maps each R name to its range.
c_range_expression <- function(e, names) {
  binary <- c("+" = "range_add", "-" = "range_sub", "*" = "range_mul", "/" = "range_div",
              "^" = "range_pow")
  render <- function(e) {
    if (is.numeric(e))
      return(sprintf("range_point(%s)", c_number(e)))
    if (is.symbol(e))
      return(names[[as.character(e)]])
    head <- as.character(e[[1]])
    arguments <- lapply(as.list(e)[-1], render)
    if (head == "(" || (head == "+" && length(arguments) == 1L))
      return(arguments[[1]])
    if (head == "-" && length(arguments) == 1L)
      return(sprintf("range_neg(%s)", arguments[[1]]))
    if (head %in% c("exp", "log", "sqrt", "abs"))
      return(sprintf("range_%s(%s)", head, arguments[[1]]))
    sprintf("%s(%s, %s)", binary[[head]], arguments[[1]], arguments[[2]])
  }
  render(e)
}

# The C texts of the names of a network's rate laws in the generated
# propensities (of the counts x and the parameters k, the inputs' numbers
# after them), hashed: species and parameters by formats of their 0-based
# index, inputs by a function of the slot of their first number, and the
# time.
propensity_names <- function(network, species, parameter, input, time) {
  slot <- length(network$parameters) + 3L * (seq_along(network$inputs) - 1L)
  list2env(as.list(c(
    stats::setNames(sprintf(species, seq_along(network$species) - 1L), network$species),
    stats::setNames(sprintf(parameter, seq_along(network$parameters) - 1L), network$parameters),
    stats::setNames(input(slot), network$inputs),
    time = time)), parent = emptyenv())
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
