# What the tovi library provides.
library(tovi)

routines <- tovi_routines()
cat("tovi", format(packageVersion("tovi")), "\n\n")
for (part in unique(routines$part)) {
  in_part <- routines[routines$part == part, ]
  cat(sprintf("  %-24s %s\n", part, paste(in_part$routine, collapse = " ")))
}
cat(sprintf("\n%d of %d native routines found.\n", sum(routines$found), nrow(routines)))

# The solver's LU routines through R's .C() interface: factor a matrix, solve
# a system with the factors, and compare with R's own solve().
a <- matrix(c(4, 2, 1,
              2, 5, 3,
              1, 3, 6), 3, 3)
b <- c(1, 2, 3)
n <- nrow(a)
factored <- .C("dgefa_", a = a, lda = n, n = n, ipvt = integer(n), info = integer(1),
               PACKAGE = "tovi")
solved <- .C("dgesl_", a = factored$a, lda = n, n = n, ipvt = factored$ipvt, b = b,
             job = 0L, PACKAGE = "tovi")
cat("\nSolving a 3 x 3 system with dgefa_ and dgesl_:\n")
cat("  tovi:     ", format(solved$b, digits = 15), "\n")
cat("  solve():  ", format(solve(a, b), digits = 15), "\n")
