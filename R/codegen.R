# C source of a reaction network: the LNA equations, the path sampler's
# derivative, the Jacobian of the LNA equations, their derivatives by the
# parameters (R/codegen-parameters.R), the rates at an LNA state that the
# library checks (R/codegen-rates.R) and the propensities.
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
# rate expressions, their first and second derivatives by species, and which
# Jacobian entries are structurally nonzero. model is the system the LNA
# runs on: a network, or its reduction to independent species (see
# lna_system()), whose rates are given.
lna_structure <- function(model) {
  species <- model$species
  rates <- if (is.null(model$rates)) lapply(model$reactions, macroscopic_rate) else model$rates
  derivatives <- lapply(rates, function(rate) {
    used <- intersect(species, expression_names(rate))
    stats::setNames(lapply(used, function(s) rate_derivative(rate, s)), used)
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
  list(rates = rates, derivatives = derivatives, jacobian_terms = jacobian_terms,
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
# further parameters; see lna_system()).
generate_source <- function(network, lna = network) {
  model <- lna
  all_species <- network$species
  species <- model$species
  parameters <- model$parameters
  n <- length(species)
  S <- model$stoichiometry
  reactions <- network$reactions
  neq <- n * (n + 5L) / 2L
  structure <- lna_structure(model)
  laws <- network$conservation$laws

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
      if (length(laws) && nrow(laws)) c(
        sprintf(" * Conserved: %s, with the totals %s.", paste(rownames(laws), collapse = ", "),
                paste(network$conservation$totals, collapse = ", ")),
        sprintf(" * The LNA runs on %s; %s follow from them and the totals.",
                paste(species, collapse = ", "),
                paste(network$conservation$dependent, collapse = ", ")),
        sprintf(" * The propensities read all species: %s.", paste(all_species, collapse = ", ")),
        " *"),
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
  add(jacobian_source(model, structure))
  add(parameters_source(model, structure))
  add(rates_source(network, model, vapply(seq_along(reactions), reaction_comment, "")))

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
  count_names <- stats::setNames(sprintf("(x[%d] / omega)", seq_along(all_species) - 1L),
                                 all_species)
  parameter_names <- stats::setNames(sprintf("k[%d]", seq_along(network$parameters) - 1L),
                                     network$parameters)
  for (r in seq_along(reactions)) {
    reaction <- reactions[[r]]
    if (is.null(reaction$constant)) {
      body <- sprintf("omega * %s", c_expression(reaction$rate, as.list(c(count_names, parameter_names))))
    } else {
      factors <- sprintf("c[%d]", r - 1L)
      for (s in names(reaction$reactants))
        factors <- c(factors, choose_text(sprintf("x[%d]", match(s, all_species) - 1L),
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

# C source of tovi_lna_jacobian: the Jacobian of the LNA equations by phi in
# the blocks of the structured Newton solve, J = d phi'/d phi, d V'/d phi and
# d m'/d phi (the blocks by V and by m follow from J). Column k of the last
# two needs d_k J = S d(da/dphi)/dphi_k, which is non-zero only where a rate
# has a second derivative by phi_k: every product with V or m is written only
# where it meets such an entry, so the cost follows the sparsity of S and of
# the second derivatives, not n^3.
# The declarations with which a generated function reads what it uses: the
# parameters and concentrations that its expressions name (names), and the
# covariance entries V_a_b and fluctuation means m_l that is_used() says it
# uses.
state_reads <- function(species, parameters, names, is_used) {
  n <- length(species)
  neq <- n * (n + 5L) / 2L
  position <- function(a, b) n + (a - 1L) * n - (a - 1L) * (a - 2L) / 2L + (b - a)  # a <= b
  read <- character()
  for (p in which(parameters %in% names))
    read <- c(read, sprintf("    const double k_%s = par[%d];", parameters[p], p - 1L))
  for (i in which(species %in% names))
    read <- c(read, sprintf("    const double phi_%s = y[%d];", species[i], i - 1L))
  for (a in seq_len(n)) {
    for (b in a:n) {
      name <- sprintf("V_%d_%d", a - 1L, b - 1L)
      if (is_used(name))
        read <- c(read, sprintf("    const double %s = y[%d];", name, position(a, b)))
    }
  }
  for (l in seq_len(n)) {
    if (is_used(sprintf("m_%d", l - 1L)))
      read <- c(read, sprintf("    const double m_%d = y[%d];", l - 1L, neq - n + l - 1L))
  }
  read
}

jacobian_source <- function(model, structure) {
  species <- model$species
  parameters <- model$parameters
  n <- length(species)
  S <- model$stoichiometry
  nv <- n * (n + 1L) / 2L
  neq <- n * (n + 5L) / 2L
  lna_names <- as.list(c(stats::setNames(paste0("phi_", species), species),
                         stats::setNames(paste0("k_", parameters), parameters)))

  # The C names the body reads, so that only those are declared.
  used <- new.env(parent = emptyenv())
  use <- function(x) {
    for (v in x) used[[v]] <- TRUE
    x
  }
  is_used <- function(x) vapply(x, function(v) isTRUE(used[[v]]), logical(1), USE.NAMES = FALSE)
  da <- function(r, s) use(sprintf("da%d_%d", r, s - 1L))
  V <- function(i, j) use(sprintf("V_%d_%d", pmin(i, j) - 1L, pmax(i, j) - 1L))
  m <- function(l) use(sprintf("m_%d", l - 1L))
  triangle <- function(p, q) (p - 1L) * n - (p - 1L) * (p - 2L) / 2L + (q - p)  # p <= q
  cell <- function(array, row, rows, column) sprintf("%s[%d]", array, row + rows * (column - 1L))

  # d_k J(i, l) = sum_r S[i, r] d2 a_r / dphi_l dphi_k, one row of `terms`
  # per reaction involved.
  terms <- list()
  for (r in seq_along(structure$second)) {
    changed <- which(S[, r] != 0)
    for (entry in structure$second[[r]]) {
      name <- sprintf("dda%d_%d_%d", r, entry$l - 1L, entry$k - 1L)
      columns <- unique(c(entry$k, entry$l))
      for (column in columns) {
        other <- if (column == entry$k) entry$l else entry$k
        terms[[length(terms) + 1L]] <- data.frame(
          k = rep(column, length(changed)), i = changed, l = rep(other, length(changed)),
          coefficient = S[changed, r], name = rep(name, length(changed)),
          stringsAsFactors = FALSE)
      }
    }
  }
  terms <- do.call(rbind, c(list(data.frame(k = integer(), i = integer(), l = integer(),
                                            coefficient = numeric(), name = character(),
                                            stringsAsFactors = FALSE)), terms))
  terms <- terms[order(terms$k, terms$i, terms$l), , drop = FALSE]
  entry_key <- paste(terms$k, terms$i, terms$l)
  entries <- terms[!duplicated(entry_key), c("k", "i", "l"), drop = FALSE]
  entries$name <- sprintf("dJ%d_%d_%d", entries$k - 1L, entries$i - 1L, entries$l - 1L)
  dJ_lines <- character(nrow(entries))
  grouped <- split(seq_len(nrow(terms)), factor(entry_key, levels = unique(entry_key)))
  for (e in seq_len(nrow(entries))) {
    rows <- grouped[[e]]
    dJ_lines[e] <- sprintf("    const double %s = %s;  /* d J(%s, %s) / d %s */", entries$name[e],
                           c_linear(terms$coefficient[rows], use(terms$name[rows])),
                           species[entries$i[e]], species[entries$l[e]], species[entries$k[e]])
  }

  # J itself.
  j_lines <- character()
  for (l in seq_len(n)) {
    for (i in seq_len(n)) {
      involved <- structure$jacobian_terms[[i, l]]
      if (length(involved))
        j_lines <- c(j_lines, sprintf("    %s = %s;  /* J(%s, %s) */", cell("j", i - 1L, n, l),
                                      c_linear(S[i, involved], da(involved, l)),
                                      species[i], species[l]))
    }
  }

  # Column k of d V'/d phi is (d_k J) V + V (d_k J)' + S diag(d_k a) S', and
  # column k of d m'/d phi is (d_k J) m.
  v_lines <- vector("list", n)
  m_lines <- vector("list", n)
  depends <- lapply(structure$derivatives, names)
  triangle_row <- rep(seq_len(n), times = n:1)
  triangle_column <- unlist(lapply(seq_len(n), function(a) a:n))
  for (k in seq_len(n)) {
    here <- entries[entries$k == k, , drop = FALSE]
    row_terms <- split(here, factor(here$i, levels = seq_len(n)))
    rows_k <- unique(here$i)
    product <- function(i, other) {
      # Row i of d_k J against V(l, other) for its non-zero l.
      e <- row_terms[[i]]
      paste(e$name, "*", V(e$l, other))
    }
    diffusion <- vector("list", nv)
    for (r in which(vapply(depends, function(d) species[k] %in% d, logical(1)))) {
      changed <- which(S[, r] != 0)
      for (a in changed) {
        for (b in changed[changed >= a]) {
          position <- triangle(a, b) + 1L
          diffusion[[position]] <- rbind(diffusion[[position]],
                                         data.frame(coefficient = S[a, r] * S[b, r], r = r))
        }
      }
    }
    touched <- rep(FALSE, nv)
    for (p in rows_k)
      touched[triangle(pmin(p, seq_len(n)), pmax(p, seq_len(n))) + 1L] <- TRUE
    touched[!vapply(diffusion, is.null, logical(1))] <- TRUE
    positions <- which(touched)
    column <- character(length(positions))
    for (p in seq_along(positions)) {
      position <- positions[p]
      a <- triangle_row[position]
      b <- triangle_column[position]
      parts <- character()
      if (a %in% rows_k) parts <- product(a, b)
      if (a != b && b %in% rows_k) parts <- c(parts, product(b, a))
      # On the diagonal both products contribute the same terms.
      if (a == b && length(parts)) parts <- sprintf("2.0 * (%s)", paste(parts, collapse = " + "))
      d <- diffusion[[position]]
      if (!is.null(d))
        parts <- c(parts, sprintf("(%s)", c_linear(d$coefficient, da(d$r, k))))
      column[p] <- sprintf("    %s = %s;  /* d V(%s, %s)' / d %s */",
                           cell("d_v", position - 1L, nv, k), paste(parts, collapse = " + "),
                           species[a], species[b], species[k])
    }
    v_lines[[k]] <- column
    m_lines[[k]] <- vapply(sort(rows_k), function(i) {
      e <- row_terms[[i]]
      sprintf("    %s = %s;  /* d m(%s)' / d %s */", cell("d_m", i - 1L, n, k),
              paste(e$name, "*", m(e$l), collapse = " + "), species[i], species[k])
    }, "")
  }
  v_lines <- unlist(v_lines)
  m_lines <- unlist(m_lines)

  # The values the body reads, declared in state order.
  first <- character()
  first_names <- character()
  for (r in seq_along(structure$derivatives)) {
    d <- structure$derivatives[[r]]
    for (s in names(d)) {
      name <- sprintf("da%d_%d", r, match(s, species) - 1L)
      if (!is_used(name)) next
      first <- c(first, sprintf("    const double %s = %s;  /* d a%d / d %s */", name,
                                c_expression(d[[s]], lna_names), r, s))
      first_names <- c(first_names, expression_names(d[[s]]))
    }
  }
  second <- character()
  for (r in seq_along(structure$second)) {
    for (entry in structure$second[[r]]) {
      name <- sprintf("dda%d_%d_%d", r, entry$l - 1L, entry$k - 1L)
      if (!is_used(name)) next
      second <- c(second, sprintf("    const double %s = %s;  /* d2 a%d / d %s d %s */", name,
                                  c_expression(entry$expression, lna_names), r,
                                  species[entry$l], species[entry$k]))
      first_names <- c(first_names, expression_names(entry$expression))
    }
  }
  read <- state_reads(species, parameters, first_names, is_used)
  unused <- c(neq = TRUE, t = TRUE,
              y = !any(species %in% first_names) && !any(grepl("^[Vm]_", ls(used))),
              par = !any(parameters %in% first_names), j = !length(j_lines),
              d_v = !length(v_lines), d_m = !length(m_lines))

  section <- function(comment, lines) if (length(lines)) c("", comment, lines)
  c("/* The Jacobian of the LNA equations by phi, in blocks: j = d phi'/d phi",
    sprintf(" * (%d x %d), d_v = d V'/d phi (%d x %d, rows in the order of the covariance", n, n, nv, n),
    sprintf(" * triangle in the state vector), d_m = d m'/d phi (%d x %d), all stored by", n, n),
    " * columns. The blocks by V and by m follow from J. The caller zeroes the three",
    " * arrays; only the structural non-zeros are written. */",
    "void tovi_lna_jacobian(int* neq, double* t, double* y, double* par,",
    "                       double* j, double* d_v, double* d_m)",
    "{",
    sprintf("    (void) %s;", names(unused)[unused]),
    read,
    section("    /* derivatives of the rates by the concentrations */", first),
    section("    /* their second derivatives, the zero ones left out */", second),
    section("    /* J = S da/dphi */", j_lines),
    section("    /* d_k J = S d(da/dphi)/dphi_k, its structural zeros left out */", dJ_lines),
    section("    /* d V'/d phi_k = (d_k J) V + V (d_k J)' + S diag(d_k a) S' */", v_lines),
    section("    /* d m'/d phi_k = (d_k J) m */", m_lines),
    "}",
    "")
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
