# The filter problem's points evaluated together, against the filter run
# point by point and series by series from R, as filter problems were
# evaluated before they had a native problem.
#
# Two problems of the bundled Lotka-Volterra example (61 rows, system size
# 200, restarting method): both species counted with noise of sd 2; and
# the prey alone with noise, a few counts missing, the predators started
# from a parameter, the data split into two series. For each: 24 points
# (the 2p points of a gradient, the points of a Hessian) in one
# evaluate_points() call at 1, 2 and 4 threads, and the old path measured in
# the same run; time per point, and whether the values are identical to the
# old path's (the problem is run on the dense solver, as the old path was).
#
#   R_LIBS=.lib Rscript bench/likelihood/filter_problem_bench.R   (tovi installed)

suppressPackageStartupMessages(library(tovi))
options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
bench_dir <- normalizePath(file.path(dirname(script), ".."))
source(file.path(bench_dir, "common.R"))
# The old path, series_by_series(): every point on its own, its series one
# after the other, each a filter_run() from R; the tests' reference.
source(file.path(bench_dir, "..", "tests", "testthat", "helper-filter-reference.R"))
us <- function(seconds) sprintf("%8.1f us", 1e6 * seconds)
point_by_point <- function(problem, thetas) {
  vapply(seq_len(nrow(thetas)), function(i)
    tryCatch(series_by_series(problem, thetas[i, ]), error = function(e) NaN), 0)
}

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
counts <- read.csv(tovi_example("lotka_volterra.csv"))
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
partial <- counts
partial$prey[c(4, 9, 40)] <- NA
partial$predator <- NULL
partial <- rbind(cbind(partial[1:30, ], series = "a"), cbind(partial[31:61, ], series = "b"))
cases <- list(
  list(label = "both species with noise, one series",
       problem = tovi:::prepare_likelihood(lv, counts, "restarting", 200L, noise = 2),
       theta = rates),
  list(label = "prey alone with noise, missing values, start from a parameter, two series",
       problem = tovi:::prepare_likelihood(lv, partial, "restarting", 200L, observe = "prey",
                                           noise = c(prey = "sd"),
                                           initial = list(mean = c(predator = "p0"))),
       theta = c(rates, sd = 3, p0 = 160)))

# The 2p points of central differences at theta, one parameter after the
# other; and count points scattered around it.
gradient_points <- function(theta, h = 1e-4) {
  beta <- log(theta)
  rows <- lapply(seq_along(beta), function(i) {
    up <- down <- beta
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    rbind(up, down)
  })
  exp(do.call(rbind, rows))
}
scattered_points <- function(theta, count = 24L) {
  points <- exp(matrix(log(theta), count, length(theta), byrow = TRUE) +
                  matrix(rnorm(count * length(theta), sd = 0.02), count))
  colnames(points) <- names(theta)
  points
}

set.seed(5)
for (case in cases) {
  problem <- case$problem
  problem$structured <- FALSE
  cat(sprintf("%s
", case$label))
  sets <- list("the 2p points of a gradient" = gradient_points(case$theta),
               "24 scattered points" = scattered_points(case$theta))
  for (set in names(sets)) {
    thetas <- sets[[set]]
    count <- nrow(thetas)
    cat(sprintf("  %s (%d), per point:\n", set, count))
    reference <- point_by_point(problem, thetas)
    old <- median_time(function() point_by_point(problem, thetas)) / count
    cat(sprintf("    point by point from R         %s\n", us(old)))
    for (threads in c(1L, 2L, 4L)) {
      options(tovi.threads = threads)
      values <- tovi:::evaluate_points(problem, thetas)
      elapsed <- median_time(function() tovi:::evaluate_points(problem, thetas)) / count
      cat(sprintf("    evaluate_points(), %d thread%s  %s  %4.1fx   identical to the old path: %s\n",
                  threads, if (threads == 1L) " " else "s", us(elapsed), old / elapsed,
                  identical(as.vector(values), reference)))
    }
    options(tovi.threads = 1L)
    elapsed <- median_time(function() tovi:::evaluate_points(case$problem, thetas)) / count
    cat(sprintf("    analytic Jacobian, 1 thread   %s\n", us(elapsed)))
    options(tovi.threads = NULL)
  }
  cat("\n")
}
