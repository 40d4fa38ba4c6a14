# The LNA equations of a generated model and the path sampler's form of
# them (inst/templates/lna.c.in): a header that describes the network, the
# sparse tables, the rates and their first derivatives written out, and the
# products S a, J V + V J' + S diag(a) S' and J m, as loops over the tables
# (equations-loops.c.in) or, for a small network, written out
# (equations-unrolled.c.in) in the loops' order, so that both give the same
# numbers. Written out, the covariance takes n nnz(J) products: the loops
# are taken past unrolled_products_limit of them, where the text (and the
# compiler's time) would grow with n^2.

unrolled_products_limit <- 5000L

# The most terms a form is written out with: unrolled TRUE writes every
# form out, FALSE none, NULL those within unrolled_products_limit.
unrolled_limit <- function(unrolled)
  if (is.null(unrolled)) unrolled_products_limit else if (unrolled) Inf else -1

equations_source <- function(network, lna, structure, tables, unrolled = NULL) {
  n <- length(lna$species)
  reactions <- network$reactions
  comments <- vapply(seq_along(reactions), reaction_comment, "", reactions = reactions)
  derivative <- tables$derivative
  unrolled <- n * length(tables$jacobian$row) <= unrolled_limit(unrolled)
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
    equation_form = if (unrolled) "written out" else "loops over the sparse tables",
    equations = if (unrolled) unrolled_equations(tables, n) else fill_template(
      "equations-loops.c.in", list()),
    diffusion_terms = nrow(tables$diffusion),
    rates = c_assignments("a", structure$rates, comments, lna$species, lna$parameters,
                          lna$inputs),
    rate_derivative_lines = c_assignments("da", unlist(structure$derivatives, FALSE),
                                          derivative_comments, lna$species, lna$parameters,
                                          lna$inputs)),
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

# The body of equations-unrolled.c.in: every sum of the loops written out,
# its terms in the loops' order.
unrolled_equations <- function(tables, n) {
  jacobian <- tables$jacobian
  terms <- jacobian$terms
  entry <- rep(seq_along(jacobian$row), diff(jacobian$term_start))
  J <- tapply(seq_len(nrow(terms)), entry, function(w)
    c_linear(terms$by[w], sprintf("da[%d]", terms$derivative[w] - 1L)))
  drift <- split(seq_len(nrow(tables$drift)), factor(tables$drift$species, levels = seq_len(n)))
  means <- split(seq_along(jacobian$row), factor(jacobian$row, levels = seq_len(n)))
  fill_template("equations-unrolled.c.in", list(
    jacobian = sprintf("    J[%d] = %s;", seq_along(J) - 1L, J),
    drift = sprintf("    ydot[%d] = %s;", seq_len(n) - 1L, vapply(drift, function(c)
      c_linear(tables$drift$by[c], sprintf("a[%d]", tables$drift$reaction[c] - 1L)), "")),
    covariance = unrolled_covariance(tables, n),
    means = sprintf("    ydot[%d] = %s;", n * (n + 5L) / 2L - n + seq_len(n) - 1L,
                    vapply(means, function(u) if (!length(u)) "0.0" else
                      paste(sprintf("J[%d] * m[%d]", u - 1L, jacobian$column[u] - 1L),
                            collapse = " + "), ""))))
}

# The lines of the covariance: at V(i, j), the terms J(i, l) V(l, j) and
# J(j, l) V(i, l) by l (J V's first), twice their sum on the diagonal, then
# the sum of S diag(a) S' in parentheses, as the loops take them.
unrolled_covariance <- function(tables, n) {
  jacobian <- tables$jacobian
  u <- seq_along(jacobian$row)
  # J(i, l) V(l, j) for every j >= i, and J(j, l) V(i, l) for every i < j.
  left <- data.frame(u = rep(u, n - jacobian$row + 1L), i = rep(jacobian$row, n - jacobian$row + 1L))
  left$j <- left$i + sequence(n - jacobian$row + 1L) - 1L
  left$l <- jacobian$column[left$u]
  left$text <- sprintf("J[%d] * V[%d]", left$u - 1L,
                       triangle_position(pmin(left$l, left$j), pmax(left$l, left$j), n))
  right <- data.frame(u = rep(u, jacobian$row - 1L), j = rep(jacobian$row, jacobian$row - 1L))
  right$i <- sequence(jacobian$row - 1L)
  right$l <- jacobian$column[right$u]
  right$text <- sprintf("J[%d] * V[%d]", right$u - 1L,
                        triangle_position(pmin(right$i, right$l), pmax(right$i, right$l), n))
  left$side <- rep(0L, nrow(left))
  right$side <- rep(1L, nrow(right))
  columns <- c("i", "j", "l", "text", "side")
  products <- rbind(left[, columns, drop = FALSE], right[, columns, drop = FALSE])
  products$position <- triangle_position(products$i, products$j, n)
  products <- products[order(products$position, products$l, products$side), , drop = FALSE]
  positions <- seq_len(n * (n + 1L) / 2L) - 1L
  flow <- vapply(split(products$text, factor(products$position, levels = positions)),
                 paste, "", collapse = " + ")
  diagonal <- triangle_position(seq_len(n), seq_len(n), n) + 1L
  flow[diagonal] <- ifelse(nzchar(flow[diagonal]), sprintf("2.0 * (%s)", flow[diagonal]), "")
  diffusion <- tables$diffusion
  noise <- vapply(split(seq_len(nrow(diffusion)), factor(diffusion$position, levels = positions)),
                  function(c) if (!length(c)) "" else
                    sprintf("(%s)", c_linear(diffusion$by[c], sprintf("a[%d]", diffusion$reaction[c] - 1L))),
                  "")
  sum <- ifelse(nzchar(flow) & nzchar(noise), paste(flow, "+", noise), paste0(flow, noise))
  sprintf("    ydot[%d] = %s;", n + positions, ifelse(nzchar(sum), sum, "(0.0)"))
}
