# The networks of the build-time benchmark, as reaction texts named by their
# rate constants (reactions() takes them with do.call()).

# A chain fed at X1: 0 -> X1 -> X2 -> ... -> Xn -> 0, n + 1 reactions, one
# rate constant each. Its J is bidiagonal.
chain_texts <- function(n) {
  texts <- c("0 -> X1", sprintf("X%d -> X%d", seq_len(n - 1L), seq_len(n - 1L) + 1L),
             sprintf("X%d -> 0", n))
  stats::setNames(as.list(texts), paste0("k", seq_along(texts)))
}

# A random sparse network of n species and 3 n reactions: every species
# decays (so there is no conservation law), and 2 n further reactions are
# drawn among conversions A -> B, bindings A + B -> C, dimerisations
# 2 A -> B and immigrations 0 -> A, one rate constant each.
random_texts <- function(n, seed = 1) {
  set.seed(seed)
  x <- function(k) sprintf("X%d", sample.int(n, k))
  drawn <- vapply(seq_len(2L * n), function(i) {
    kind <- sample(c("convert", "bind", "dimerise", "immigrate"), 1L,
                   prob = c(0.5, 0.3, 0.1, 0.1))
    s <- x(3L)
    switch(kind,
           convert = sprintf("%s -> %s", s[1], s[2]),
           bind = sprintf("%s + %s -> %s", s[1], s[2], s[3]),
           dimerise = sprintf("2 %s -> %s", s[1], s[2]),
           immigrate = sprintf("0 -> %s", s[1]))
  }, "")
  texts <- c(sprintf("X%d -> 0", seq_len(n)), drawn)
  stats::setNames(as.list(texts), paste0("k", seq_along(texts)))
}
