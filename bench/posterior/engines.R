# Effective samples per second of candidate MCMC engines for lna_posterior(),
# measured in the same run on the same posterior densities.
#
#   Rscript posterior/engines.R PEER-LIBRARY [quick|full] [NETWORK,...]
#
# (quick: a fifth of the iterations, to try the script; the networks to run,
# by default all.)
#
# Every engine samples the same log-density (tovi's posterior on the
# unbounded scale of the parameters, with its rejected points), from the
# same starting points and, where it takes one, the same first proposal
# covariance (both from an lna_fit() of the data), with 4 chains run one
# after the other in this process. Reported per network and engine: the
# wall time of all chains (warmup included), the smallest bulk ESS over the
# parameters (from posterior, over all chains), their ratio (ESS per
# second), the largest R-hat, and ESS per second relative to tovi's engine.
#
# Engines:
#   tovi (mcmc::metrop)      lna_posterior() itself: random-walk Metropolis
#                            by mcmc::metrop, tuned in the warmup's stages
#   mcmc::metrop, bare       the same chains, timed as the peers are: the
#                            chains' loop alone
#   adaptMCMC                adaptMCMC::MCMC, adapting towards acceptance
#                            0.234 (Vihola's robust adaptive Metropolis)
#                            during the warmup only, from the same start and
#                            proposal
#   BayesianTools DEzs       differential evolution with a past-sample
#                            archive (3 interacting chains per run, so 4
#                            runs of 3), bounded by a box of 10 fit sds
#   LaplacesDemon NUTS       the no-U-turn sampler of LaplacesDemon, whose
#                            gradients are its own finite differences: it
#                            takes no user gradient. A gradient-based engine
#                            that takes one (hmclearn) is no longer on CRAN,
#                            so the sensitivities of likelihood_gradient()
#                            have no CRAN engine to feed.
#
# Networks:
#   lotka-volterra   the bundled counts (61 rows, both species), system size 200
#   gene-partial     mRNA and protein, only the protein counted, two cells
#                    every 2 time units up to 60, mRNA starting at 10
#   sir-noise        SIR, the infected counted with Gaussian noise of unknown
#                    sd, population 500, every 0.5 up to 10

library(tovi)
args <- commandArgs(TRUE)
peer_library <- if (length(args)) args[1] else file.path("build", "peer-library")
.libPaths(c(peer_library, .libPaths()))
options(tovi.cache_dir = file.path(tempdir(), "tovi-engines-cache"))
future::plan(future::sequential)
here <- if (dir.exists("posterior")) "posterior" else "."
results <- file.path(here, "results")
dir.create(results, showWarnings = FALSE)

chains <- 4L
quick <- identical(args[2], "quick")
warmup <- if (quick) 200L else 1000L
iter <- if (quick) 400L else 2000L

networks <- local({
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  gene <- reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                    translation = "M -> M + P", protein_decay = "P -> 0")
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> 0")
  cells <- simulate(gene, nsim = 2, seed = 3, times = seq(0, 60, by = 2),
                    parameters = c(transcription = 4, mrna_decay = 0.4, translation = 2,
                                   protein_decay = 0.1), initial = c(M = 10, P = 100))
  set.seed(4)
  epidemic <- simulate(sir, seed = 4, times = seq(0, 10, by = 0.5),
                       parameters = c(infection = 1.5, recovery = 0.5),
                       initial = c(S = 490, I = 10), system_size = 500)
  infected <- data.frame(time = epidemic$time, I = epidemic$I + round(rnorm(nrow(epidemic), 0, 4)))
  infected$I[1] <- 10
  list(
    "lotka-volterra" = list(
      args = list(model = lv, data = read.csv(tovi_example()), system_size = 200),
      start = c(birth = 0.5, predation = 0.5, death = 0.3),
      prior = list(birth = prior_lognormal(log(0.5), 1), predation = prior_lognormal(log(0.5), 1),
                   death = prior_lognormal(log(0.3), 1))),
    "gene-partial" = list(
      args = list(model = gene, data = cells[c("series", "time", "P")], observe = "P",
                  initial = c(M = 10)),
      start = c(transcription = 4, mrna_decay = 0.4, translation = 2, protein_decay = 0.1),
      prior = list(transcription = prior_lognormal(log(4), 0.5),
                   mrna_decay = prior_lognormal(log(0.4), 0.5),
                   translation = prior_lognormal(log(2), 0.5),
                   protein_decay = prior_lognormal(log(0.1), 0.5))),
    "sir-noise" = list(
      args = list(model = sir, data = infected, system_size = 500, observe = "I", noise = "sd",
                  initial = c(S = 490)),
      start = c(infection = 1.5, recovery = 0.5, sd = 4),
      prior = list(infection = prior_lognormal(0, 1), recovery = prior_gamma(2, 4),
                   sd = prior_halfnormal(10))))
})

# The density, starts and first proposal of a network, as lna_posterior()
# makes them.
setup <- function(network) {
  a <- network$args
  fit <- suppressWarnings(do.call(lna_fit, c(a, list(start = network$start))))
  problem <- tovi:::prepare_likelihood(a$model, a$data, "restarting", a$system_size %||% 1,
                                       a$observe, a$noise, a$initial)
  free <- problem$names
  priors <- tovi:::check_priors(network$prior, free)
  target <- tovi:::posterior_target(problem, free, c(), priors, 0L)
  set.seed(1)
  opening <- tovi:::chain_starts(fit, target, chains, 0.1, a$model)
  list(fit = fit, target = target, starts = opening$points, proposal = opening$proposal,
       free = free)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

# Chains given as iterations x parameters matrices, as one array of
# iterations x chains x parameters.
stack_chains <- function(chains) {
  stacked <- array(NA_real_, c(nrow(chains[[1]]), length(chains), ncol(chains[[1]])))
  for (k in seq_along(chains)) stacked[, k, ] <- chains[[k]]
  stacked
}

# Draws (iterations x chains x parameters, unbounded scale) to the figures.
figures <- function(draws, seconds, free) {
  dimnames(draws) <- list(NULL, NULL, free)
  d <- posterior::as_draws_array(draws)
  ess <- min(vapply(free, function(v) posterior::ess_bulk(posterior::extract_variable_matrix(d, v)), 0))
  rhat <- max(vapply(free, function(v) posterior::rhat(posterior::extract_variable_matrix(d, v)), 0))
  c(seconds = seconds, ess = ess, ess_per_second = ess / seconds, rhat = rhat)
}

engines <- list(
  "tovi (mcmc::metrop)" = function(network, s) {
    seconds <- system.time(post <- suppressWarnings(do.call(lna_posterior, c(network$args, list(
      prior = network$prior, start = s$fit, chains = chains, iter = iter, warmup = warmup)))))[["elapsed"]]
    values <- unclass(post$draws)
    for (k in seq_len(chains))
      values[, k, ] <- t(apply(values[, k, ], 1L, s$target$transform$to_unbounded))
    list(draws = values, seconds = seconds)
  },
  # The same chains as lna_posterior()'s, without what it does around them
  # (preparing the problem, futures, the summary): the engine as the peers
  # below are measured.
  "mcmc::metrop, bare" = function(network, s) {
    runs <- list()
    stages <- tovi:::warmup_stages(warmup)
    seconds <- system.time(for (k in seq_len(chains))
      runs[[k]] <- tovi:::run_chain(s$target, s$starts[k, ], s$proposal, k, stages, iter, 1L,
                                    function() NULL, 0L))[["elapsed"]]
    list(draws = stack_chains(lapply(runs, `[[`, "draws")), seconds = seconds)
  },
  "adaptMCMC" = function(network, s) {
    runs <- list()
    seconds <- system.time(for (k in seq_len(chains)) {
      set.seed(k)
      utils::capture.output(runs[[k]] <- adaptMCMC::MCMC(
        s$target$logdensity, n = warmup + iter, init = s$starts[k, ], scale = s$proposal,
        adapt = warmup, acc.rate = 0.234, showProgressBar = FALSE))
    })[["elapsed"]]
    list(draws = stack_chains(lapply(runs, function(r) r$samples[-seq_len(warmup), , drop = FALSE])),
         seconds = seconds)
  },
  "BayesianTools DEzs" = function(network, s) {
    centre <- s$target$transform$to_unbounded(c(coef(s$fit)))
    width <- 10 * sqrt(diag(s$proposal))
    bayes <- BayesianTools::createBayesianSetup(
      function(z) { v <- s$target$logdensity(z); if (is.finite(v)) v else -1e300 },
      lower = centre - width, upper = centre + width, names = s$free)
    runs <- list()
    # Three internal chains per run: a third of the iterations each keeps
    # the evaluations of the other engines.
    per_chain <- ceiling((warmup + iter) / 3)
    seconds <- system.time(for (k in seq_len(chains)) {
      set.seed(k)
      runs[[k]] <- BayesianTools::runMCMC(bayes, sampler = "DEzs",
                                          settings = list(iterations = 3 * per_chain,
                                                          message = FALSE))
    })[["elapsed"]]
    keep <- function(chain) chain[-seq_len(ceiling(warmup / 3)), seq_along(s$free), drop = FALSE]
    pieces <- unlist(lapply(runs, function(r) lapply(r$chain, function(ch) keep(as.matrix(ch)))),
                     recursive = FALSE)
    rows <- min(vapply(pieces, nrow, 0L))
    list(draws = stack_chains(lapply(pieces, function(p) p[seq_len(rows), , drop = FALSE])),
         seconds = seconds)
  },
  "LaplacesDemon NUTS" = function(network, s) {
    data <- list(parm.names = s$free, mon.names = "lp", N = 1)
    model <- function(parm, Data) {
      lp <- s$target$logdensity(parm)
      if (!is.finite(lp)) lp <- -1e300
      list(LP = lp, Dev = -2 * lp, Monitor = lp, yhat = 0, parm = parm)
    }
    # NUTS spends many gradients (2 d evaluations each) per iteration: a
    # tenth of the iterations keeps its time comparable.
    n_warm <- warmup %/% 10L
    n_iter <- iter %/% 10L
    runs <- list()
    seconds <- system.time(for (k in seq_len(chains)) {
      set.seed(k)
      runs[[k]] <- utils::capture.output(fit <- LaplacesDemon::LaplacesDemon(
        model, Data = data, Initial.Values = unname(s$starts[k, ]), Iterations = n_warm + n_iter,
        Status = 1e9, Thinning = 1, Algorithm = "NUTS",
        Specs = list(A = n_warm, delta = 0.6, epsilon = NULL, Lmax = 64)))
      runs[[k]] <- fit
    })[["elapsed"]]
    list(draws = stack_chains(lapply(runs, function(r)
      as.matrix(r$Posterior1)[-seq_len(n_warm), , drop = FALSE])), seconds = seconds)
  })

only <- if (length(args) >= 3L) strsplit(args[3], ",")[[1]] else names(networks)
table <- list()
for (name in intersect(names(networks), only)) {
  network <- networks[[name]]
  s <- setup(network)
  for (engine in names(engines)) {
    cat(sprintf("%s / %s ...\n", name, engine))
    result <- tryCatch(engines[[engine]](network, s), error = function(e) conditionMessage(e))
    row <- if (is.character(result)) {
      cat("  failed:", result, "\n")
      c(seconds = NA, ess = NA, ess_per_second = NA, rhat = NA)
    } else figures(result$draws, result$seconds, s$free)
    table[[length(table) + 1L]] <- data.frame(network = name, engine = engine, t(row),
                                              check.names = FALSE)
  }
}
table <- do.call(rbind, table)
table$relative <- ave(table$ess_per_second, table$network, FUN = function(x) x / x[1])
print(table, row.names = FALSE, digits = 3)
utils::write.csv(table, file.path(results, "engines.csv"), row.names = FALSE)
