# The LNA equations of a generated model and the path sampler's form of
# them (inst/templates/lna.c.in): a header that describes the network, the
# sparse tables, the rates and their first derivatives written out, and the
# products S a, J V + V J' + S diag(a) S' and J m, as loops over the tables
# (equations-loops.c.in) or, for a small network, written out
# (equations-unrolled.c.in) in the loops' order, so that both give the same
# numbers where the compiler fuses no multiply-adds. Written out, the
# covariance takes n nnz(J) products: the loops are taken past
# unrolled_products_limit of them, where the text (and the compiler's time)
# would grow with n^2. Within the limit the written-out form is the faster
# one (on the stiff chain of 32 species, 6.6k instructions a call against
# 12k).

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

# The sums of S diag(a) S', each in parentheses, at the triangle positions
# (0-based, ascending) that have terms.
diffusion_sums <- function(diffusion) {
  position <- unique(diffusion$position)
  terms <- split(seq_len(nrow(diffusion)), factor(diffusion$position, levels = position))
  list(position = position, text = vapply(terms, function(c) sprintf("(%s)", c_linear(
    diffusion$by[c], sprintf("a[%d]", diffusion$reaction[c] - 1L))), "", USE.NAMES = FALSE))
}

# The lines of the covariance in the loops' order: V(a, b), a <= b, is
# W(a, b) + W(b, a) with W = J V, twice W(a, a) on the diagonal, then the
# sum of S diag(a) S' in parentheses. W(i, j) sums J(i, l) V(l, j) over the
# columns l of row i of J, the first alone where they are odd in number and
# the others two at a time, as the loops add them.
unrolled_covariance <- function(tables, n) {
  jacobian <- tables$jacobian
  entries <- length(jacobian$row)
  # J(i, l) V(l, j) for every non-zero J(i, l) and every j, by i, j, l
  w <- data.frame(u = rep(seq_len(entries), each = n), j = rep(seq_len(n), entries))
  w$i <- jacobian$row[w$u]
  l <- jacobian$column[w$u]
  w$text <- sprintf("J[%d] * V[%d]", w$u - 1L, triangle_position(pmin(l, w$j), pmax(l, w$j), n))
  w <- w[order(w$i, w$j, w$u), , drop = FALSE]
  cell <- (w$i - 1L) * n + w$j
  k <- sequence(rle(cell)$lengths)
  size <- rep(rle(cell)$lengths, rle(cell)$lengths)
  # the pairs after the first one or two terms, in parentheses
  odd <- size %% 2L == 1L
  opens <- (odd & k %% 2L == 0L) | (!odd & k >= 3L & k %% 2L == 1L)
  closes <- (odd & k >= 3L & k %% 2L == 1L) | (!odd & k >= 4L & k %% 2L == 0L)
  w$text <- paste0(ifelse(opens, "(", ""), w$text, ifelse(closes, ")", ""))
  sums <- character(n * n)
  sums[unique(cell)] <- vapply(split(w$text, factor(cell, levels = unique(cell))), paste, "",
                               collapse = " + ")
  W <- matrix(sums, n, n, byrow = TRUE)
  a <- rep(seq_len(n), n:1)
  b <- a + sequence(n:1) - 1L
  first <- W[cbind(a, b)]
  second <- W[cbind(b, a)]
  flow <- ifelse(a == b, ifelse(nzchar(first), sprintf("2.0 * (%s)", first), ""),
                 ifelse(nzchar(first) & nzchar(second), sprintf("%s + (%s)", first, second),
                        paste0(first, second)))
  noise <- character(length(flow))
  diffusion <- diffusion_sums(tables$diffusion)
  noise[diffusion$position + 1L] <- diffusion$text
  sum <- ifelse(nzchar(flow) & nzchar(noise), paste(flow, "+", noise), paste0(flow, noise))
  sprintf("    ydot[%d] = %s;", n + seq_along(flow) - 1L, ifelse(nzchar(sum), sum, "(0.0)"))
}
