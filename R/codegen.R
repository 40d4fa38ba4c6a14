# C source of a reaction network: the LNA equations and the path sampler's
# derivative (R/codegen-equations.R), the Jacobian of the LNA equations
# (R/codegen-jacobian.R), their derivatives by the parameters
# (R/codegen-parameters.R), the rates at an LNA state that the library
# checks (R/codegen-rates.R) and the propensities (R/codegen-propensities.R),
# each filled into its template of inst/templates from the derived
# equations and the sparse tables of R/codegen-tables.R. This file holds the
# derivation of the rates and their derivatives, their C text, and the
# assembly.
#
# Generated C is data: it is built only from checked identifiers (species and
# parameter names, prefixed so that they cannot meet C's own names) and from
# numbers, one line per rate or derivative, with a comment naming what each
# line is. The models never call R, so they can run on any thread and cannot
# jump out of the library's frames.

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

# The derivative of a checked rate expression by the name `by`: stats::D(),
# which knows the rate language except abs(). An expression with abs() is
# differentiated here, d|u| = sign(u) du with sign(0) = 0 (a subgradient:
# the rate is not differentiable where u = 0), and sign() has the
# derivative 0; terms free of `by` are left out, so an expression that does
# not depend on it gives the number 0.
rate_derivative <- function(e, by) {
  if (!any(c("abs", "sign") %in% all.names(e)))
    return(stats::D(e, by))
  d <- function(e) {
    if (!(by %in% all.vars(e)))
      return(0)
    if (is.symbol(e))
      return(1)
    head <- as.character(e[[1]])
    a <- e[[2]]
    b <- if (length(e) > 2L) e[[3]]
    sum <- function(x, y, op = "+") {
      if (identical(y, 0)) return(x)
      if (identical(x, 0)) return(if (op == "+") y else call("-", y))
      call(op, x, y)
    }
    product <- function(x, y) {
      if (identical(x, 0) || identical(y, 0)) return(0)
      if (identical(x, 1)) return(y)
      if (identical(y, 1)) return(x)
      call("*", x, y)
    }
    switch(head,
      "(" = d(a),
      "+" = if (is.null(b)) d(a) else sum(d(a), d(b)),
      "-" = if (is.null(b)) product(-1, d(a)) else sum(d(a), d(b), "-"),
      "*" = sum(product(d(a), b), product(a, d(b))),
      "/" = sum(product(d(a), call("/", 1, b)),
                product(product(a, d(b)), call("/", 1, call("^", b, 2))), "-"),
      "^" = if (!(by %in% all.vars(b))) product(product(b, call("^", a, call("-", b, 1))), d(a))
            else product(e, sum(product(d(b), call("log", a)), product(product(b, d(a)),
                                                                        call("/", 1, a)))),
      exp = product(e, d(a)),
      log = product(call("/", 1, a), d(a)),
      sqrt = product(call("/", 1, call("*", 2, e)), d(a)),
      abs = product(call("sign", a), d(a)),
      sign = 0)
  }
  d(e)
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
    if (head == "abs")
      return(sprintf("fabs(%s)", render(arguments[[1]])))
    # sign() appears only in the derivatives of abs().
    if (head == "sign") {
      u <- render(arguments[[1]])
      return(sprintf("((double) (%s > 0.0) - (double) (%s < 0.0))", u, u))
    }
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
# rate expressions and their first and second derivatives by species. model
# is the system the LNA runs on: a network, or its reduction to independent
# species (see lna_system()), whose rates are given.
lna_structure <- function(model) {
  species <- model$species
  rates <- if (is.null(model$rates)) lapply(model$reactions, macroscopic_rate) else model$rates
  derivatives <- lapply(rates, function(rate) {
    used <- intersect(species, expression_names(rate))
    stats::setNames(lapply(used, function(s) rate_derivative(rate, s)), used)
  })
  list(rates = rates, derivatives = derivatives,
       second = lapply(derivatives, second_derivatives, species = species))
}

# The second derivatives of one rate from its first derivatives (named by
# species): a list of (l, k, expression) with species indices l <= k, the
# ones stats::D() finds to be exactly zero left out. Mass action is mostly
# such zeros: only a bimolecular or higher reaction has any.
second_derivatives <- function(first, species) {
  out <- list()
  used <- match(names(first), species)
  for (a in seq_along(first)) {
    for (b in seq_along(first)) {
      if (used[b] < used[a] || !(species[used[b]] %in% expression_names(first[[a]])))
        next
      e <- rate_derivative(first[[a]], species[used[b]])
      if (is.numeric(e) && all(e == 0))
        next
      out[[length(out) + 1L]] <- list(l = used[a], k = used[b], expression = e)
    }
  }
  out
}

# The C source of a network (species, parameters, stoichiometry,
# reactions): the propensities of the whole network, and the LNA functions
# of lna, the system the LNA runs on (the network itself, or its reduction
# to independent species with the totals of its conservation laws as
# further parameters; see lna_system()). The parts follow one another in
# this order, each using what the ones before it define. unrolled chooses
# the form of the equations, the Jacobian and the parameter derivatives:
# NULL by their size (see unrolled_limit()), TRUE written out, FALSE loops.
generate_source <- function(network, lna = network, unrolled = NULL) {
  structure <- lna_structure(lna)
  tables <- lna_tables(lna, structure)
  parts <- c(equations_source(network, lna, structure, tables, unrolled),
             jacobian_source(lna, structure, tables, unrolled),
             parameters_source(lna, structure, tables, unrolled),
             rates_source(network, lna, vapply(seq_along(network$reactions), reaction_comment, "",
                                               reactions = network$reactions)),
             propensities_source(network))
  paste0(paste(parts, collapse = "\n"), "\n")
}

# The label, text and kind of reaction r, for the comments of the source.
reaction_comment <- function(reactions, r) {
  reaction <- reactions[[r]]
  label <- if (is.na(reaction$label)) sprintf("reaction %d", r) else reaction$label
  law <- if (is.null(reaction$constant)) "rate law" else "mass action"
  sprintf("%s: %s (%s)", label, canonical_text(reaction$reactants, reaction$products), law)
}
