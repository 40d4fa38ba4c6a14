# C source of a reaction network: the LNA equations, the path sampler's
# derivative and the propensities.
#
# Generated C is data: it is built only from checked identifiers (species and
# parameter names, prefixed so that they cannot meet C's own names) and from
# numbers, one line per equation, with a comment naming what each line is.
# The models never call R, so they can run on any thread and cannot jump out
# of the library's frames.

# The macroscopic rate of a reaction on the concentration scale, as an R call
# of the species and parameter names. Mass action with constant k and
# reactant coefficients r_i is k prod(phi_i^r_i / r_i!), the large-volume
# limit of the propensity c prod(choose(X_i, r_i)).
macroscopic_rate <- function(reaction) {
  if (is.null(reaction$constant))
    return(reaction$rate)
  rate <- as.symbol(reaction$constant)
  divisor <- 1
  for (species in names(reaction$reactants)) {
    order <- reaction$reactants[[species]]
    term <- if (order == 1L) as.symbol(species) else call("^", as.symbol(species), as.numeric(order))
    rate <- call("*", rate, term)
    divisor <- divisor * factorial(order)
  }
  if (divisor != 1) call("/", rate, divisor) else rate
}

# A double literal that C reads back as the same number.
c_number <- function(x) {
  x <- as.double(x)
  text <- sprintf("%.17g", x)
  if (!grepl("[.eE]", text)) text <- paste0(text, ".0")
  if (x < 0) paste0("(", text, ")") else text
}

# C text of a checked R expression; names maps each R name to its C text.
c_expression <- function(e, names) {
  render <- function(e) {
    if (is.numeric(e))
      return(c_number(e))
    if (is.symbol(e))
      return(names[[as.character(e)]])
    head <- as.character(e[[1]])
    arguments <- as.list(e)[-1]
    if (head == "(")
      return(render(arguments[[1]]))
    if (head %in% c("exp", "log", "sqrt"))
      return(sprintf("%s(%s)", head, render(arguments[[1]])))
    if (length(arguments) == 1L)
      return(if (head == "-") sprintf("(-%s)", render(arguments[[1]])) else render(arguments[[1]]))
    if (head == "^")
      return(c_power(arguments[[1]], arguments[[2]], render))
    sprintf("(%s %s %s)", render(arguments[[1]]), head, render(arguments[[2]]))
  }
  render(e)
}

# Small whole powers of a name are written out as products: cheaper than
# pow() and exact.
c_power <- function(base, exponent, render) {
  if (is.numeric(exponent)) {
    if (exponent == 1) return(render(base))
    if (exponent == 0.5) return(sprintf("sqrt(%s)", render(base)))
    if (exponent == -1) return(sprintf("(1.0 / %s)", render(base)))
    if (is.symbol(base) && exponent %in% 2:4)
      return(sprintf("(%s)", paste(rep(render(base), exponent), collapse = " * ")))
  }
  sprintf("pow(%s, %s)", render(base), render(exponent))
}

# A sum of integer multiples of C terms, the zero ones left out: "a1 - 2.0 * a3".
c_linear <- function(coefficients, terms) {
  keep <- coefficients != 0
  coefficients <- coefficients[keep]
  terms <- terms[keep]
  if (length(terms) == 0L)
    return("0.0")
  parts <- character(length(terms))
  for (i in seq_along(terms)) {
    size <- abs(coefficients[i])
    term <- if (size == 1) terms[i] else paste(c_number(size), "*", terms[i])
    sign <- if (coefficients[i] < 0) "-" else "+"
    parts[i] <- if (i == 1L) (if (sign == "-") paste0("-", term) else term) else paste(sign, term)
  }
  paste(parts, collapse = " ")
}

# The reaction as the model reads it, built from its checked names only.
canonical_text <- function(reactants, products) {
  side <- function(coefficients) {
    if (length(coefficients) == 0L)
      return("0")
    paste(ifelse(coefficients == 1L, names(coefficients),
                 paste(coefficients, names(coefficients))), collapse = " + ")
  }
  paste(side(reactants), "->", side(products))
}

# Everything of the LNA equations that the C source and the tests need: the
# rate expressions, their derivatives by species, and which Jacobian entries
# are structurally nonzero.
lna_structure <- function(model) {
  species <- model$species
  rates <- lapply(model$reactions, macroscopic_rate)
  derivatives <- lapply(rates, function(rate) {
    used <- intersect(species, expression_names(rate))
    stats::setNames(lapply(used, function(s) stats::D(rate, s)), used)
  })
  S <- model$stoichiometry
  jacobian_terms <- matrix(list(), length(species), length(species))
  for (i in seq_along(species)) {
    for (j in seq_along(species)) {
      involved <- which(S[i, ] != 0 & vapply(derivatives, function(d) species[j] %in% names(d),
                                             logical(1)))
      jacobian_terms[[i, j]] <- involved
    }
  }
  list(rates = rates, derivatives = derivatives, jacobian_terms = jacobian_terms)
}

generate_source <- function(model) {
  species <- model$species
  parameters <- model$parameters
  n <- length(species)
  S <- model$stoichiometry
  reactions <- model$reactions
  neq <- n * (n + 5L) / 2L
  structure <- lna_structure(model)

  phi <- stats::setNames(paste0("phi_", species), species)
  k <- stats::setNames(paste0("k_", parameters), parameters)
  lna_names <- as.list(c(phi, k))
  derivative_name <- function(r, j) sprintf("da%d_%d", r, j - 1L)
  J <- function(i, j) sprintf("J_%d_%d", i - 1L, j - 1L)
  V <- function(i, j) sprintf("V_%d_%d", min(i, j) - 1L, max(i, j) - 1L)
  nonzero <- function(i, j) length(structure$jacobian_terms[[i, j]]) > 0L
  reaction_comment <- function(r) {
    reaction <- reactions[[r]]
    label <- if (is.na(reaction$label)) sprintf("reaction %d", r) else reaction$label
    law <- if (is.null(reaction$constant)) "rate law" else "mass action"
    sprintf("%s: %s (%s)", label, canonical_text(reaction$reactants, reaction$products), law)
  }

  out <- character()
  add <- function(...) out <<- c(out, ...)

  add("/*",
      sprintf(" * A reaction network, generated by tovi %s.", utils::packageVersion("tovi")),
      " *",
      paste0(" *   ", vapply(seq_along(reactions), reaction_comment, ""), collapse = NULL),
      " *",
      sprintf(" * Species, in state order: %s.", paste(species, collapse = ", ")),
      sprintf(" * Parameters, in par order: %s.",
              if (length(parameters)) paste(parameters, collapse = ", ") else "none"),
      " *",
      sprintf(" * LNA state (%d values): phi (%d), the covariance V row by row (upper", neq, n),
      sprintf(" * triangle, %d), the fluctuation means m (%d):", n * (n + 1L) / 2L, n),
      " *     dphi/dt = S a(phi),  dV/dt = J V + V J' + S diag(a) S',  dm/dt = J m,",
      " * with S the stoichiometry, a the reaction rates and J = S da/dphi.",
      " */",
      "#include <math.h>",
      "")

  add("static void lna_equations(const double* y, double* ydot, const double* par)", "{")
  for (p in seq_along(parameters))
    add(sprintf("    const double %s = par[%d];", k[[p]], p - 1L))
  for (i in seq_len(n))
    add(sprintf("    const double %s = y[%d];", phi[[i]], i - 1L))
  add("", "    /* reaction rates */")
  for (r in seq_along(reactions))
    add(sprintf("    const double a%d = %s;  /* %s */", r,
                c_expression(structure$rates[[r]], lna_names), reaction_comment(r)))
  add("", "    /* their derivatives by the concentrations */")
  for (r in seq_along(reactions)) {
    d <- structure$derivatives[[r]]
    for (s in names(d))
      add(sprintf("    const double %s = %s;  /* d a%d / d %s */", derivative_name(r, match(s, species)),
                  c_expression(d[[s]], lna_names), r, s))
  }
  add("", "    /* the Jacobian J = S da/dphi, its structural zeros left out */")
  for (i in seq_len(n)) {
    for (j in seq_len(n)) {
      involved <- structure$jacobian_terms[[i, j]]
      if (length(involved))
        add(sprintf("    const double %s = %s;", J(i, j),
                    c_linear(S[i, involved], derivative_name(involved, j))))
    }
  }
  add("", "    /* the covariance triangle */")
  for (i in seq_len(n)) {
    for (j in i:n)
      add(sprintf("    const double %s = y[%d];", V(i, j), n + (i - 1L) * n - (i - 1L) * (i - 2L) / 2L + (j - i)))
  }
  add("", "    /* the drift S a */")
  for (i in seq_len(n))
    add(sprintf("    ydot[%d] = %s;  /* %s */", i - 1L, c_linear(S[i, ], paste0("a", seq_along(reactions))),
                species[i]))
  add("", "    /* the covariance: J V + V J' + S diag(a) S' */")
  position <- n
  for (i in seq_len(n)) {
    for (j in i:n) {
      terms <- character()
      for (l in seq_len(n)) {
        if (nonzero(i, l)) terms <- c(terms, paste(J(i, l), "*", V(l, j)))
        if (i != j && nonzero(j, l)) terms <- c(terms, paste(J(j, l), "*", V(i, l)))
      }
      # On the diagonal J V and V J' contribute the same terms.
      if (i == j && length(terms)) terms <- sprintf("2.0 * (%s)", paste(terms, collapse = " + "))
      diffusion <- c_linear(S[i, ] * S[j, ], paste0("a", seq_along(reactions)))
      if (diffusion != "0.0" || length(terms) == 0L) terms <- c(terms, sprintf("(%s)", diffusion))
      add(sprintf("    ydot[%d] = %s;  /* V(%s, %s) */", position, paste(terms, collapse = " + "),
                  species[i], species[j]))
      position <- position + 1L
    }
  }
  add("", "    /* the fluctuation means: J m */")
  for (i in seq_len(n)) {
    terms <- character()
    for (l in seq_len(n)) {
      if (nonzero(i, l)) terms <- c(terms, sprintf("%s * y[%d]", J(i, l), neq - n + l - 1L))
    }
    add(sprintf("    ydot[%d] = %s;  /* m(%s) */", neq - n + i - 1L,
                if (length(terms)) paste(terms, collapse = " + ") else "0.0", species[i]))
  }
  add("}", "")

  add("/* The LNA equations in the library's derivative-function form. */",
      "void tovi_lna(int* neq, double* t, double* y, double* ydot, double* par)",
      "{",
      "    (void) neq;",
      "    (void) t;",
      "    lna_equations(y, ydot, par);",
      "}",
      "",
      "/* The same equations in the ODE-system form of the path sampler; params",
      " * is the parameter array. */",
      "int tovi_lna_sampler(double t, const double y[], double dydt[], void* params)",
      "{",
      "    (void) t;",
      "    lna_equations(y, dydt, (const double*) params);",
      "    return 0;",
      "}",
      "")

  add("/* The propensity of one reaction at the molecule counts x: c prod(choose(x_i, r_i))",
      " * under mass action, with c the reaction's stochastic constant; omega a(x / omega)",
      " * for a rate law, with the parameters k on the concentration scale. */",
      "double tovi_propensity(int reaction, const double* x, const double* c, const double* k,",
      "                       double omega)",
      "{",
      "    (void) c;",
      "    (void) k;",
      "    (void) omega;",
      "    switch (reaction) {")
  count_names <- stats::setNames(sprintf("(x[%d] / omega)", seq_len(n) - 1L), species)
  parameter_names <- stats::setNames(sprintf("k[%d]", seq_along(parameters) - 1L), parameters)
  for (r in seq_along(reactions)) {
    reaction <- reactions[[r]]
    if (is.null(reaction$constant)) {
      body <- sprintf("omega * %s", c_expression(reaction$rate, as.list(c(count_names, parameter_names))))
    } else {
      factors <- sprintf("c[%d]", r - 1L)
      for (s in names(reaction$reactants))
        factors <- c(factors, choose_text(sprintf("x[%d]", match(s, species) - 1L),
                                          reaction$reactants[[s]]))
      body <- paste(factors, collapse = " * ")
    }
    add(sprintf("    case %d: return %s;  /* %s */", r - 1L, body, reaction_comment(r)))
  }
  add("    }", "    return 0.0;", "}", "",
      "/* Every propensity at once, in the argument form of R's .C(). */",
      "void tovi_propensities(double* x, double* c, double* k, double* omega, double* a)",
      "{",
      sprintf("    for (int r = 0; r < %d; ++r)", length(reactions)),
      "        a[r] = tovi_propensity(r, x, c, k, *omega);",
      "}")
  paste0(paste(out, collapse = "\n"), "\n")
}

# choose(x, r) for a count x, as C text: x (x - 1) ... (x - r + 1) / r!.
choose_text <- function(x, r) {
  if (r == 1L)
    return(x)
  factors <- c(x, sprintf("(%s - %s)", x, vapply(seq_len(r - 1L), c_number, "")))
  sprintf("(%s / %s)", paste(factors, collapse = " * "), c_number(factorial(r)))
}
