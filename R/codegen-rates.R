# C source of tovi_rates: the macroscopic rate of every reaction at a time
# and an LNA state, which the library evaluates at each state an integration reaches
# (src/lna/rate_laws.h) so that a rate law that turns negative or is not
# a number there is an error naming the reaction rather than a wrong answer.
#
# The rates are those of the whole network on the concentration scale, in
# the order of its reactions: for a model with conservation laws the
# dependent species are formed first from the independent ones and the
# totals (which follow the rate constants in par), as the reduced LNA
# equations form them. Beside each rate the function says whether the
# concentrations it reads are all at least 0: a rate law is held to be
# non-negative there only, since the LNA may reach concentrations below
# zero (its Gaussian draws, the filter's updates, the solver's rounding of a
# species that has run out), where a mass-action rate is negative as well.

# network is the whole network (species, parameters, reactions,
# conservation) and lna the system the LNA runs on (see lna_system());
# comments names each reaction for the lines of its rate.
rates_source <- function(network, lna, comments) {
  state <- lna$species
  dependent <- setdiff(network$species, state)
  conservation <- network$conservation
  rates <- lapply(network$reactions, macroscopic_rate)
  reads <- lapply(rates, function(rate) intersect(network$species, expression_names(rate)))
  used <- unique(unlist(reads))

  # The totals that the dependent species the rates read are formed from.
  read_dependent <- intersect(dependent, used)
  totals <- if (length(read_dependent))
    conservation$totals[colSums(abs(conservation$offset[read_dependent, , drop = FALSE])) > 0]
  parameters <- intersect(lna$parameters, c(unlist(lapply(rates, expression_names)), totals))
  parameter_lines <- sprintf("    const double k_%s = par[%d];", parameters,
                             match(parameters, lna$parameters) - 1L)
  # Inputs as the LNA equations read them (see c_reads()).
  inputs <- intersect(network$inputs, unlist(lapply(rates, expression_names)))
  slot <- length(lna$parameters) + 3L * (match(inputs, network$inputs) - 1L)
  input_lines <- sprintf("    const double u_%s = par[%d] + par[%d] * (t - par[%d]);", inputs,
                         slot, slot + 1L, slot + 2L)
  species_lines <- sprintf("    const double phi_%s = y[%d];", state, seq_along(state) - 1L)
  # phi_d = M[d, ] phi + B[d, ] T; the columns of M are the independent
  # species and those of B the totals, in order.
  for (d in dependent) {
    terms <- c(sprintf("y[%d]", seq_along(state) - 1L), paste0("k_", conservation$totals))
    coefficients <- c(conservation$map[d, ], conservation$offset[d, ])
    species_lines <- c(species_lines, sprintf("    const double phi_%s = %s;  /* conserved */",
                                              d, c_linear(coefficients, terms)))
  }
  species_lines <- species_lines[c(state, dependent) %in% used]

  names <- as.list(c(stats::setNames(paste0("phi_", network$species), network$species),
                     stats::setNames(paste0("k_", network$parameters), network$parameters),
                     stats::setNames(paste0("u_", network$inputs), network$inputs),
                     time = "t"))
  rate_lines <- unlist(lapply(seq_along(rates), function(r) {
    domain <- if (length(reads[[r]]))
      paste(sprintf("phi_%s >= 0.0", reads[[r]]), collapse = " && ") else "1"
    c(sprintf("    a[%d] = %s;  /* %s */", r - 1L, c_expression(rates[[r]], names), comments[[r]]),
      sprintf("    in_domain[%d] = %s;", r - 1L, domain))
  }))

  c("/* The macroscopic rate of every reaction at the LNA state y (the",
    " * concentrations of the species the LNA runs on come first), into a, for",
    " * the library's checks of the states an integration reaches; in_domain",
    " * says where the concentrations a rate reads are all at least 0, where",
    " * its law must be non-negative. */",
    "void tovi_rates(double t, const double* y, const double* par, double* a, int* in_domain)",
    "{",
    "    (void) t;",
    "    (void) y;",
    "    (void) par;",
    parameter_lines,
    input_lines,
    species_lines,
    rate_lines,
    "}",
    "")
}
