# Generated code that grows with the reactions and the non-zeros of J, and
# the species limit counted on the species the LNA integrates.

# A random sparse network: every species decays, and the other reactions
# are conversions, bindings and dimerisations among random species, so that
# rows of J hold several entries in no particular order; more are further
# reactions, the first ones.
sparse_network <- function(n, extra, seed, more = character()) {
  set.seed(seed)
  texts <- vapply(seq_len(extra), function(i) {
    s <- sprintf("X%d", sample.int(n, 3L))
    switch(i %% 3L + 1L, sprintf("%s -> %s", s[1], s[2]),
           sprintf("%s + %s -> %s", s[1], s[2], s[3]), sprintf("2 %s -> %s", s[1], s[2]))
  }, "")
  texts <- c(more, sprintf("X%d -> 0", seq_len(n)), "0 -> X1", texts)
  do.call(reactions, stats::setNames(as.list(texts), paste0("k", seq_along(texts))))
}

test_that("the loops over the sparse tables give the dense LNA equations and their Jacobian", {
  model <- sparse_network(9L, 20L, seed = 3)
  n <- length(model$species)
  S <- unname(model$stoichiometry) * 1
  rates <- lapply(model$reactions, tovi:::macroscopic_rate)
  set.seed(4)
  k <- stats::setNames(runif(length(model$parameters), 0.2, 2), model$parameters)
  a <- function(phi) vapply(rates, eval, 0, envir = c(as.list(k), stats::setNames(as.list(phi),
                                                                                 model$species)))
  phi <- runif(n, 0.5, 3)
  A <- matrix(rnorm(n * n), n)
  V <- crossprod(A)
  m <- rnorm(n)
  triangle <- function(M) M[upper.tri(M, diag = TRUE)][order(which(upper.tri(M, diag = TRUE),
                                                                   arr.ind = TRUE)[, 1])]
  equations <- function(phi) {
    J <- numDeriv::jacobian(function(x) drop(S %*% a(x)), phi)
    c(S %*% a(phi), triangle(J %*% V + V %*% t(J) + S %*% diag(a(phi)) %*% t(S)), J %*% m)
  }
  y <- c(phi, triangle(V), m)
  got <- .C(tovi:::model_symbols(model)$lna, model$neq, 0, y, ydot = double(model$neq), k)$ydot
  # numDeriv's Richardson extrapolation is good to about 1e-10 here; a term
  # of J V missed by the merge of two rows is off by far more.
  expect_equal(got, equations(phi), tolerance = 1e-8)
  blocks <- tovi:::lna_jacobian_blocks(model, y, k)
  full <- numDeriv::jacobian(function(x) {
    .C(tovi:::model_symbols(model)$lna, model$neq, 0, c(x, y[-seq_len(n)]),
       ydot = double(model$neq), k)$ydot
  }, phi)
  expect_equal(rbind(blocks$j, blocks$d_v, blocks$d_m), full, tolerance = 1e-7)
})

test_that("the loops and the written-out forms give the same numbers", {
  # 9 species, an odd number, one of which only an immigration changes, so
  # that its row of J is empty; the other rows hold 4, 5 or 6 entries.
  model <- sparse_network(8L, 20L, seed = 5, more = "0 -> Y")
  set.seed(6)
  n <- length(model$species)
  y <- c(runif(n, 0.5, 3), runif(n * (n + 1L) / 2L, -1, 1), rnorm(n))
  k <- runif(length(model$parameters), 0.2, 2)
  values <- function(unrolled) {
    file <- tempfile(fileext = ".c")
    writeLines(tovi:::generate_source(model, unrolled = unrolled), file)
    compiled <- compile_model(file, species = model$species, parameters = model$parameters,
                              orders = model$orders, name = "tovi_lna")
    symbols <- tovi:::model_symbols(compiled)
    nv <- n * (n + 1L) / 2L
    # Called on arrays of NaN, each form writes the same entries.
    written <- .C(symbols$jacobian, model$neq, 0, y, k, j = rep(NaN, n * n),
                  d_v = rep(NaN, nv * n), d_m = rep(NaN, n * n), NAOK = TRUE)[5:7]
    written$dfdp <- .C(symbols$parameters, model$neq, 0, y, k,
                       dfdp = rep(NaN, model$neq * length(k)), NAOK = TRUE)$dfdp
    written$equations <- .C(symbols$lna, model$neq, 0, y, ydot = rep(NaN, model$neq), k,
                            NAOK = TRUE)$ydot
    list(written = lapply(written, is.nan),
         equations = written$equations,
         jacobian = tovi:::lna_jacobian_blocks(compiled, y, k),
         parameters = tovi:::lna_parameter_derivatives(compiled, y, k))
  }
  written_out <- values(TRUE)
  loops <- values(FALSE)
  expect_identical(loops[-2], written_out[-2])
  # Every entry of ydot is written, as the library takes a generated
  # model's to do (tovi_lna_writes_every_entry), and none by chance 0
  # but the mean of Y.
  expect_false(any(written_out$written$equations))
  expect_false(any(head(written_out$equations, -n) == 0))
  expect_true(all(lengths(written_out$jacobian) > 0) && any(written_out$parameters != 0))

  # The two forms may add the products of a sum in different orders (or
  # fuse them differently into multiply-adds). An entry that sums K
  # products p then differs by at most about 2 K u sum |p|, u the unit
  # roundoff: for V, sum |p| is the entry of |J| |V| + |V| |J|', for m of
  # |J| |m|. A product left out, or counted twice, is off by far more.
  J <- written_out$jacobian$j
  lower <- matrix(0, n, n)
  lower[lower.tri(lower, diag = TRUE)] <- y[n + seq_len(n * (n + 1L) / 2L)]
  V <- lower + t(lower) - diag(diag(lower))
  magnitude <- abs(J) %*% abs(V) + abs(V) %*% t(abs(J))
  terms <- 2 * max(rowSums(J != 0))
  u <- .Machine$double.eps / 2
  bound <- 4 * u * (terms * c(numeric(n), magnitude[lower.tri(magnitude, diag = TRUE)],
                              abs(J) %*% abs(tail(y, n))) + abs(written_out$equations))
  expect_true(all(abs(loops$equations - written_out$equations) <= bound))
})

test_that("the generated source grows linearly with the network", {
  chain <- function(n) do.call(reactions, stats::setNames(
    as.list(c("0 -> X1", sprintf("X%d -> X%d", seq_len(n - 1L), seq_len(n - 1L) + 1L),
              sprintf("X%d -> 0", n))), paste0("k", seq_len(n + 1L))))
  small <- nchar(chain(40L)$source)
  large <- nchar(chain(80L)$source)
  # Twice the species and reactions: about twice the text (names grow by a
  # digit here and there); unrolled products with V would give four times.
  expect_lt(large / small, 2.3)
})

test_that("the species limit counts the species left after the conservation laws", {
  limit <- tovi:::solver_species_limit()
  closed_chain <- function(n) {
    S <- matrix(0L, n, n - 1L)
    S[cbind(seq_len(n - 1L), seq_len(n - 1L))] <- -1L
    S[cbind(seq_len(n - 1L) + 1L, seq_len(n - 1L))] <- 1L
    S
  }
  # limit + 1 species with one law: the LNA integrates limit of them.
  expect_silent(tovi:::check_network_size(closed_chain(limit + 1L)))
  expect_error(tovi:::check_network_size(closed_chain(limit + 2L)),
               sprintf("%d species, %d of them integrated .* its 1 conservation law; .* at most %d",
                       limit + 2L, limit + 1L, limit), class = "tovi_error_model")
  open <- cbind(closed_chain(limit + 1L), c(rep(0L, limit), -1L))
  expect_error(tovi:::check_network_size(open), sprintf(
    "has %d species and no conservation law; the solver integrates the LNA of at most %d species",
    limit + 1L, limit), class = "tovi_error_model")
})
