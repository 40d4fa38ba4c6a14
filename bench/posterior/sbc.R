# Simulation-based calibration of lna_posterior(): for each network, many
# replications of a parameter drawn from the prior -> data simulated from
# the model at it -> posterior draws given the data. If the sampler draws
# from the posterior, the rank of the drawn parameter among the posterior
# draws is uniform. Reported per parameter: a chi-squared test of the ranks'
# uniformity over 10 bins (passing at 1 %), and a histogram per network
# (results/sbc-<network>.png).
#
#   Rscript posterior/sbc.R [replications] [workers]     (default 200, 8)
#
# The data come from the LNA path sampler (simulate(method = "lna")): from
# the counts at one time the LNA is integrated to the next and the counts
# there are drawn from its normal distribution, which is the model the
# restarting likelihood scores. The counts are rounded to whole numbers
# (exact observation takes whole counts); at the counts here (tens to
# hundreds) rounding adds less than 1 % to the transition variances.
#
# Each posterior: 2 chains of 1000 draws after a warmup of 500, started from
# draws of the prior. Of the 2000 draws 99 equally spaced ones are kept
# (one in about 20, so that they are nearly independent; autocorrelated
# draws would widen the rank histogram's spread and fail the test without
# any bias), giving ranks 0 to 99 in 10 bins of 10.

library(tovi)
args <- commandArgs(TRUE)
replications <- if (length(args) >= 1L) as.integer(args[1]) else 200L
workers <- if (length(args) >= 2L) as.integer(args[2]) else 8L
here <- if (dir.exists("posterior")) "posterior" else "."
results <- file.path(here, "results")
dir.create(results, showWarnings = FALSE)
options(tovi.cache_dir = file.path(tempdir(), "tovi-sbc-cache"))
future::plan(future::multisession, workers = workers)

networks <- list(
  "immigration-death" = list(
    model = reactions(immigration = "0 -> A", death = "A -> 0"),
    prior = list(immigration = prior_gamma(20, 0.5), death = prior_lognormal(log(0.5), 0.3)),
    simulate = function(model, theta) simulate(model, times = 0:20, parameters = theta,
                                               initial = c(A = 60), method = "lna"),
    system_size = 1),
  "lotka-volterra" = list(
    model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                      death = "predator -> 0"),
    prior = list(birth = prior_lognormal(log(0.5), 0.2), predation = prior_lognormal(log(0.5), 0.2),
                 death = prior_lognormal(log(0.3), 0.2)),
    simulate = function(model, theta) simulate(model, times = 0:30, parameters = theta,
                                               initial = c(prey = 150, predator = 160),
                                               system_size = 200, method = "lna"),
    system_size = 200)
)

kept <- 99L
bins <- 10L

one_replication <- function(network) {
  theta <- vapply(network$prior, function(p) p$random(1L), 0)
  data <- network$simulate(network$model, theta)
  post <- suppressWarnings(lna_posterior(network$model, data, network$prior,
                                         system_size = network$system_size, chains = 2,
                                         iter = 1000, warmup = 500))
  draws <- unclass(posterior::as_draws_matrix(post$draws))
  pick <- round(seq(1, nrow(draws), length.out = kept))
  ranks <- vapply(names(theta), function(v) sum(draws[pick, v] < theta[[v]]), 0)
  c(ranks, rhat = max(post$summary$rhat),
    ess = min(post$summary$ess_bulk), rejected = sum(post$rejected))
}

report <- list()
for (name in names(networks)) {
  network <- networks[[name]]
  started <- Sys.time()
  set.seed(20261225)
  rows <- future.apply::future_lapply(seq_len(replications), function(i) {
    tryCatch(one_replication(network), error = function(e) conditionMessage(e))
  }, future.seed = TRUE, future.packages = "tovi")
  failed <- vapply(rows, is.character, TRUE)
  ranks <- do.call(rbind, rows[!failed])
  utils::write.csv(ranks, file.path(results, sprintf("sbc-%s.csv", name)), row.names = FALSE)
  minutes <- as.double(difftime(Sys.time(), started, units = "mins"))
  parameters <- names(network$prior)
  grDevices::png(file.path(results, sprintf("sbc-%s.png", name)), width = 300 * length(parameters),
                 height = 300)
  graphics::par(mfrow = c(1L, length(parameters)))
  for (v in parameters) {
    counts <- tabulate(ranks[, v] %/% ((kept + 1L) / bins) + 1L, bins)
    test <- stats::chisq.test(counts, p = rep(1 / bins, bins))
    report[[length(report) + 1L]] <- data.frame(
      network = name, parameter = v, replications = nrow(ranks), failed = sum(failed),
      chisq = unname(test$statistic), df = bins - 1L, p_value = test$p.value,
      uniform_at_1pct = test$p.value > 0.01, minutes = minutes)
    expected <- nrow(ranks) / bins
    graphics::barplot(counts, names.arg = seq_len(bins), main = sprintf("%s: %s", name, v),
                      xlab = "rank bin", ylab = "replications",
                      ylim = c(0, max(counts, stats::qbinom(0.995, nrow(ranks), 1 / bins))))
    # The band within which 99 % of bins fall under uniform ranks.
    graphics::abline(h = stats::qbinom(c(0.005, 0.5, 0.995), nrow(ranks), 1 / bins),
                     lty = c(2, 1, 2), col = "grey40")
  }
  grDevices::dev.off()
  cat(sprintf("%s: %d replications (%d failed), median max R-hat %.3f, median min bulk ESS %.0f, %.1f min\n",
              name, nrow(ranks), sum(failed), stats::median(ranks[, "rhat"]),
              stats::median(ranks[, "ess"]), minutes))
  if (any(failed)) cat("  first failure:", rows[failed][[1]], "\n")
}
report <- do.call(rbind, report)
print(report, row.names = FALSE, digits = 3)
utils::write.csv(report, file.path(results, "sbc-summary.csv"), row.names = FALSE)
