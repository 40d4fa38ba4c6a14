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
#   tovi (adaptMCMC)         lna_posterior() itself: adaptMCMC::MCMC,
#                            adapting towards acceptance 0.234 (Vihola's
#                            robust adaptive Metropolis) in the warmup only
#   adaptMCMC, bare          the same chains, timed as the peers are: the
#                            chains' loop alone
#   mcmc::metrop             random-walk Metropolis by mcmc::metrop, its
#                            proposal tuned in four stages of the warmup.
#                            Each run of mcmc::metrop() begins with a full
#                            garbage collection (it times itself with
#                            system.time()), which costs more the more is
#                            loaded: five per chain here.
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

# Random-walk Metropolis by mcmc::metrop(), as lna_posterior() once ran
# it: the warmup in up to four stages, after each of which the acceptance
# rate steers the proposal's scale and the pooled draws of the stages after
# the first give its shape. Each stage is one run of mcmc::metrop(), so the
# stages are few and long.
metrop_stages <- function(warmup) {
  if (warmup == 0L) return(integer())
  count <- max(1L, min(4L, warmup %/% 100L))
  as.integer(diff(round(seq(0, warmup, length.out = count + 1L))))
}

sampling_steps <- 10L

# One chain of mcmc::metrop(): the warmup's stages, each tuning the proposal from its draws,
# then the kept draws in one run. R's generator is seeded with the chain's
# seed and put back as it was afterwards, so the calling session's stream
# does not move whatever the plan.
metrop_chain <- function(target, z0, covariance, seed, stages, iter, thin, tick, announce) {
  restore_generator <- tovi:::seed_chain(seed)
  on.exit(restore_generator())
  d <- length(z0)
  optimal <- 2.38 / sqrt(d)
  factor <- 1
  proposal_factor <- function(covariance) optimal * factor * t(tovi:::chol_or_diagonal(covariance))
  z <- z0
  # The draws of the stages after the first (which may still be on its way
  # from the start), pooled, give the proposal's shape once they have
  # visited enough distinct points for a covariance.
  pooled <- NULL
  for (stage in seq_along(stages)) {
    run <- mcmc::metrop(target$logdensity, z, nbatch = stages[[stage]],
                        scale = proposal_factor(covariance))
    z <- run$final
    # The acceptance rate steers the scale multiplicatively (0 roughly
    # halves it, 0.6 doubles it).
    factor <- factor * exp(2 * (run$accept - 0.234))
    if (stage > 1L || length(stages) == 1L) {
      pooled <- rbind(pooled, run$batch)
      if (nrow(unique(pooled)) >= 10L * d) {
        estimate <- stats::cov(pooled)
        if (!is.null(tryCatch(chol(estimate), error = function(e) NULL))) {
          covariance <- estimate
          factor <- min(2, max(factor, 0.5))
        }
      }
    }
    if (announce > 0L)
      cat(sprintf("chain %d, warmup stage %d: acceptance %.2f\n", announce, stage, run$accept))
    tick()
  }
  target$state$rejected <- 0L
  kept <- iter %/% thin
  evaluations <- 0L
  every <- max(1L, ceiling(kept * thin / sampling_steps))
  ticked <- 0L
  counted_density <- function(z) {
    evaluations <<- evaluations + 1L
    if (evaluations %% every == 0L && ticked < sampling_steps) {
      ticked <<- ticked + 1L
      tick()
    }
    target$logdensity(z)
  }
  run <- mcmc::metrop(counted_density, z, nbatch = kept, nspac = thin,
                      scale = proposal_factor(covariance))
  natural <- t(apply(run$batch, 1L, target$transform$to_natural))
  if (d == 1L) natural <- t(natural)
  list(draws = natural, acceptance = run$accept, rejected = target$state$rejected)
}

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
  "tovi (adaptMCMC)" = function(network, s) {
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
  "adaptMCMC, bare" = function(network, s) {
    runs <- list()
    seconds <- system.time(for (k in seq_len(chains))
      runs[[k]] <- tovi:::run_chain(s$target, s$starts[k, ], s$proposal, k, warmup, iter, 1L,
                                    function() NULL, 0L))[["elapsed"]]
    list(draws = stack_chains(lapply(runs, `[[`, "draws")), seconds = seconds)
  },
  "mcmc::metrop" = function(network, s) {
    runs <- list()
    stages <- metrop_stages(warmup)
    seconds <- system.time(for (k in seq_len(chains))
      runs[[k]] <- metrop_chain(s$target, s$starts[k, ], s$proposal, k, stages, iter, 1L,
                                function() NULL, 0L))[["elapsed"]]
    list(draws = stack_chains(lapply(runs, `[[`, "draws")), seconds = seconds)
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
