# The written-out forms of the Jacobian and of the parameter derivatives,
# for small networks: the terms that the loops of jacobian-loops.c.in and
# parameters-loops.c.in would add to each entry, in the loops' order, so
# that both forms give the same numbers. Each term is a row of a table
# (array, index, C text), built in the loops' order; unrolled_lines() sums
# them by entry. A form is written out while it has at most
# unrolled_products_limit terms (see R/codegen-equations.R).

# One line per entry written: "    d_v[12] = t1 + t2;".
unrolled_lines <- function(terms) {
  key <- paste(terms$array, terms$index)
  groups <- split(seq_len(nrow(terms)), factor(key, levels = unique(key)))
  first <- vapply(groups, `[`, 0L, 1L)
  sprintf("    %s[%d] = %s;", terms$array[first], terms$index[first],
          vapply(groups, function(g) paste(terms$text[g], collapse = " + "), ""))
}

# by x as the loops compute it (changed_by[c] * x), exactly.
scaled <- function(by, x)
  ifelse(by == 1, x, ifelse(by == -1, sprintf("(-%s)", x),
                            sprintf("(%s * %s)", vapply(by, c_number, ""), x)))

# The pairs c <= e of the species that each reaction changes, in the order
# of put_diffusion(): a table of (reaction, a, b, by), a and b 1-based.
reaction_pairs <- function(tables) {
  changed <- tables$changed
  rows <- split(seq_len(nrow(changed)), changed$reaction)
  pairs <- lapply(rows, function(c) {
    index <- which(upper.tri(diag(length(c)), diag = TRUE), arr.ind = TRUE)
    index <- index[order(index[, 1], index[, 2]), , drop = FALSE]
    cbind(c[index[, 1]], c[index[, 2]])
  })
  pairs <- do.call(rbind, c(list(matrix(integer(), 0L, 2L)), pairs))
  data.frame(reaction = changed$reaction[pairs[, 1]], a = changed$species[pairs[, 1]],
             b = changed$species[pairs[, 2]], by = changed$by[pairs[, 1]] * changed$by[pairs[, 2]])
}

# The terms of value S diag(e_r) S' for each (reaction, value, offset) row of
# sources, at index offset + triangle position in array.
diffusion_contributions <- function(pairs, sources, array, n) {
  rows <- lapply(sources$reaction, function(r) which(pairs$reaction == r))
  p <- pairs[unlist(rows), , drop = FALSE]
  source <- rep(seq_len(nrow(sources)), lengths(rows))
  data.frame(array = rep(array, nrow(p)),
             index = sources$offset[source] + triangle_position(p$a, p$b, n),
             text = sprintf("%s * %s", vapply(p$by, c_number, ""), sources$value[source]))
}

# The terms of w (E_il V + V E_li) at offset in array, and of w m_l at
# m_offset in m_array, for each (i, l, w, offset, m_offset) row of products:
# put_covariance_product() and the mean's put() of the loops.
product_contributions <- function(products, array, m_array, n) {
  calls <- rep(seq_len(nrow(products)), each = n + 2L)
  j <- rep(c(seq_len(n), 0L, -1L), nrow(products))  # 0: the diagonal again, -1: the mean
  p <- products[calls, , drop = FALSE]
  j[j == 0L] <- p$i[j == 0L]
  mean <- j == -1L
  j[mean] <- 1L
  data.frame(
    array = ifelse(mean, m_array, array),
    index = ifelse(mean, p$m_offset + p$i - 1L,
                   p$offset + triangle_position(pmin(p$i, j), pmax(p$i, j), n)),
    text = ifelse(mean, sprintf("%s * m[%d]", p$w, p$l - 1L),
                  sprintf("%s * V[%d]", p$w, triangle_position(pmin(p$l, j), pmax(p$l, j), n))))
}

# The count of the terms of product_contributions() and
# diffusion_contributions(), without building them.
unrolled_size <- function(products, pairs, reactions, n)
  products * (n + 2L) + sum(tabulate(pairs$reaction, max(c(1L, reactions)))[reactions])

# For each derivative of a table whose reactions are `reaction`, the rows
# of `changed` of the species its reaction changes, in the loops' order:
# list(changed = the rows, derivative = the derivative of each).
by_changed_species <- function(tables, reaction) {
  rows <- split(seq_len(nrow(tables$changed)), factor(
    tables$changed$reaction, levels = seq_len(max(c(1L, reaction)))))[reaction]
  list(changed = unlist(rows), derivative = rep(seq_along(reaction), lengths(rows)))
}

# The body of jacobian-unrolled.c.in, or NULL past limit terms.
unrolled_jacobian <- function(tables, second, n, limit) {
  nv <- n * (n + 1L) / 2L
  pairs <- reaction_pairs(tables)
  expanded <- by_changed_species(tables, second$reaction)
  c <- expanded$changed
  e <- expanded$derivative
  products <- data.frame(i = tables$changed$species[c], l = second$first[e], col = second$last[e],
                         w = scaled(tables$changed$by[c], sprintf("dda[%d]", e - 1L)),
                         order = 2L * seq_along(c))
  swapped <- products[second$first[e] != second$last[e], , drop = FALSE]
  swapped[, c("l", "col")] <- swapped[, c("col", "l")]
  swapped$order <- swapped$order + 1L
  products <- rbind(products, swapped)
  products <- products[order(products$order), , drop = FALSE]
  if (unrolled_size(nrow(products), pairs, tables$derivative$reaction, n) > limit)
    return(NULL)
  products$offset <- nv * (products$col - 1L)
  products$m_offset <- n * (products$col - 1L)
  jacobian <- tables$jacobian
  derivative <- tables$derivative
  unrolled_lines(rbind(
    data.frame(array = rep("j", length(jacobian$row)),
               index = jacobian$row - 1L + n * (jacobian$column - 1L),
               text = sprintf("J[%d]", seq_along(jacobian$row) - 1L)),
    diffusion_contributions(pairs, data.frame(
      reaction = derivative$reaction, value = sprintf("da[%d]", seq_len(nrow(derivative)) - 1L),
      offset = nv * (derivative$species - 1L)), "d_v", n),
    product_contributions(products, "d_v", "d_m", n)))
}

# The body of parameters-unrolled.c.in, or NULL past limit terms: first is
# the table (reaction, parameter) of the derivatives by parameters, mixed
# (reaction, species, parameter) of the mixed ones.
unrolled_parameters <- function(tables, first, mixed, n, limit) {
  neq <- n * (n + 5L) / 2L
  pairs <- reaction_pairs(tables)
  expanded <- by_changed_species(tables, mixed$reaction)
  c <- expanded$changed
  e <- expanded$derivative
  column <- neq * (mixed$parameter[e] - 1L)
  products <- data.frame(i = tables$changed$species[c], l = mixed$species[e],
                         w = scaled(tables$changed$by[c], sprintf("ddak[%d]", e - 1L)),
                         offset = column + n, m_offset = column + neq - n)
  if (unrolled_size(nrow(products), pairs, first$reaction, n) > limit)
    return(NULL)
  direct <- by_changed_species(tables, first$reaction)
  c <- direct$changed
  d <- direct$derivative
  unrolled_lines(rbind(
    data.frame(array = rep("dfdp", length(c)), index = tables$changed$species[c] - 1L +
                 neq * (first$parameter[d] - 1L),
               text = scaled(tables$changed$by[c], sprintf("dak[%d]", d - 1L))),
    diffusion_contributions(pairs, data.frame(
      reaction = first$reaction, value = sprintf("dak[%d]", seq_along(first$reaction) - 1L),
      offset = neq * (first$parameter - 1L) + n), "dfdp", n),
    product_contributions(products, "dfdp", "dfdp", n)))
}
