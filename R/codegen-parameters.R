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
# Everything comes from stats::D() of the checked rate expressions, and only
# what is structurally non-zero is written: a mass-action constant enters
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

parameters_source <- function(model, structure) {
  species <- model$species
  parameters <- model$parameters
  n <- length(species)
  npar <- length(parameters)
  S <- model$stoichiometry
  nv <- n * (n + 1L) / 2L
  neq <- n * (n + 5L) / 2L
  lna_names <- as.list(c(stats::setNames(paste0("phi_", species), species),
                         stats::setNames(paste0("k_", parameters), parameters)))
  derivatives <- parameter_derivatives(model, structure)
  triangle <- function(p, q) (p - 1L) * n - (p - 1L) * (p - 2L) / 2L + (q - p)  # p <= q
  cell <- function(row, q) sprintf("dfdp[%d]", row + neq * (q - 1L))

  # The C names the columns read, so that only those are declared.
  used <- new.env(parent = emptyenv())
  use <- function(x) {
    for (v in x) used[[v]] <- TRUE
    x
  }
  is_used <- function(x) isTRUE(used[[x]])
  dak <- function(r, q) use(sprintf("dak%d_%d", r, q - 1L))
  ddak <- function(r, s, q) use(sprintf("ddak%d_%d_%d", r, s - 1L, q - 1L))
  V <- function(i, j) use(sprintf("V_%d_%d", min(i, j) - 1L, max(i, j) - 1L))
  m <- function(l) use(sprintf("m_%d", l - 1L))

  columns <- vector("list", npar)
  for (q in seq_len(npar)) {
    name <- parameters[q]
    # The reactions whose rate depends on the parameter, and the entries of
    # d_k J with the reactions that make them.
    direct <- which(vapply(derivatives, function(d) !is.null(d$first[[name]]), logical(1)))
    dJ <- list()
    for (r in seq_along(derivatives)) {
      for (entry in derivatives[[r]]$mixed) {
        if (entry$q != q) next
        for (i in which(S[, r] != 0)) {
          key <- sprintf("%d_%d", i, entry$s)
          dJ[[key]] <- rbind(dJ[[key]], data.frame(i = i, l = entry$s, r = r,
                                                   coefficient = S[i, r]))
        }
      }
    }
    dJ_rows <- if (length(dJ)) do.call(rbind, lapply(dJ, `[`, 1L, c("i", "l"))) else
      data.frame(i = integer(), l = integer())
    dJ_rows <- dJ_rows[order(dJ_rows$i, dJ_rows$l), , drop = FALSE]
    dJ_name <- function(i, l) sprintf("dJ%d_%d_%d", q - 1L, i - 1L, l - 1L)
    lines <- character()
    for (e in seq_len(nrow(dJ_rows))) {
      i <- dJ_rows$i[e]
      l <- dJ_rows$l[e]
      terms <- dJ[[sprintf("%d_%d", i, l)]]
      lines <- c(lines, sprintf("    const double %s = %s;  /* d J(%s, %s) / d %s */",
                                dJ_name(i, l), c_linear(terms$coefficient, ddak(terms$r, l, q)),
                                species[i], species[l], name))
    }

    # d phi'/dk = S da/dk.
    for (i in seq_len(n)) {
      involved <- direct[S[i, direct] != 0]
      if (length(involved))
        lines <- c(lines, sprintf("    %s = %s;  /* d %s' / d %s */", cell(i - 1L, q),
                                  c_linear(S[i, involved], dak(involved, q)), species[i], name))
    }

    # d V'/dk = (d_k J) V + V (d_k J)' + S diag(da/dk) S'.
    product <- function(i, other) {
      here <- dJ_rows[dJ_rows$i == i, , drop = FALSE]
      if (nrow(here) == 0L) return(character())
      paste(dJ_name(i, here$l), "*", vapply(here$l, V, "", other))
    }
    for (a in seq_len(n)) {
      for (b in a:n) {
        parts <- product(a, b)
        if (a != b) parts <- c(parts, product(b, a))
        # On the diagonal both products contribute the same terms.
        if (a == b && length(parts)) parts <- sprintf("2.0 * (%s)", paste(parts, collapse = " + "))
        diffusion <- direct[S[a, direct] * S[b, direct] != 0]
        if (length(diffusion))
          parts <- c(parts, sprintf("(%s)", c_linear(S[a, diffusion] * S[b, diffusion],
                                                     dak(diffusion, q))))
        if (length(parts))
          lines <- c(lines, sprintf("    %s = %s;  /* d V(%s, %s)' / d %s */",
                                    cell(n + triangle(a, b), q), paste(parts, collapse = " + "),
                                    species[a], species[b], name))
      }
    }

    # d m'/dk = (d_k J) m.
    for (i in unique(dJ_rows$i)) {
      here <- dJ_rows[dJ_rows$i == i, , drop = FALSE]
      lines <- c(lines, sprintf("    %s = %s;  /* d m(%s)' / d %s */", cell(neq - n + i - 1L, q),
                                paste(dJ_name(i, here$l), "*", vapply(here$l, m, ""),
                                      collapse = " + "),
                                species[i], name))
    }
    if (length(lines))
      columns[[q]] <- c("", sprintf("    /* column %d: by %s */", q, name), lines)
  }
  columns <- unlist(columns)

  # The values the columns read, declared in state order.
  values <- character()
  read_names <- character()
  for (r in seq_along(derivatives)) {
    for (q in names(derivatives[[r]]$first)) {
      label <- sprintf("dak%d_%d", r, match(q, parameters) - 1L)
      if (!is_used(label)) next
      e <- derivatives[[r]]$first[[q]]
      values <- c(values, sprintf("    const double %s = %s;  /* d a%d / d %s */", label,
                                  c_expression(e, lna_names), r, q))
      read_names <- c(read_names, expression_names(e))
    }
  }
  for (r in seq_along(derivatives)) {
    for (entry in derivatives[[r]]$mixed) {
      label <- sprintf("ddak%d_%d_%d", r, entry$s - 1L, entry$q - 1L)
      if (!is_used(label)) next
      values <- c(values, sprintf("    const double %s = %s;  /* d2 a%d / d %s d %s */", label,
                                  c_expression(entry$expression, lna_names), r,
                                  species[entry$s], parameters[entry$q]))
      read_names <- c(read_names, expression_names(entry$expression))
    }
  }
  read <- state_reads(species, parameters, read_names, is_used)
  unused <- c(neq = TRUE, t = TRUE,
              y = !any(species %in% read_names) && !any(grepl("^[Vm]_", ls(used))),
              par = !any(parameters %in% read_names), dfdp = !length(columns))

  c("/* The derivatives of the LNA equations by the parameters: dfdp holds",
    sprintf(" * d(dy/dt)/d par, %d x %d by columns, one column per parameter in par", neq, npar),
    " * order. The caller zeroes the array; only the structural non-zeros are",
    " * written. */",
    "void tovi_lna_parameters(int* neq, double* t, double* y, double* par, double* dfdp)",
    "{",
    sprintf("    (void) %s;", names(unused)[unused]),
    read,
    if (length(values)) c("", "    /* derivatives of the rates by the parameters */", values),
    columns,
    "}",
    "")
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
