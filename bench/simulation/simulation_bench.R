# Exact simulation: events per second of tovi's simulate() against the
# exact methods of two CRAN packages, measured in the same run:
# GillespieSSA2 (ssa_exact() over propensities it compiles to C++) and
# adaptivetau (ssa.exact(), compiled C++ calling an R rate function).
#
#   Rscript simulation_bench.R PEER-LIBRARY
#
# The peers are installed into PEER-LIBRARY by install-peers.R (the make
# target does both); they are never dependencies of tovi.
#
# Two networks, the same stochastic constants for every tool (system size
# 1, so tovi's rate constants are the stochastic constants):
#   - Lotka-Volterra as in GillespieSSA2's own example (prey and predators
#     from 1000, c = 10, 0.01, 10), about 30 000 events per time unit;
#   - a ring of 10 species with 35 reactions: production and degradation of
#     every species, conversion X_i -> X_{i+1} round the ring, and 5
#     bimolecular reactions X_i + X_{i+5} -> X_i.
# Each tool simulates the same number of paths to the same final time,
# recording the state every half time unit (tovi in one call for all paths,
# the peers one call per path, as they are used). Compiling is excluded:
# tovi's model and GillespieSSA2's reactions are compiled before the clock
# starts. Events are what each tool reports (tovi's "events" attribute,
# GillespieSSA2's num_steps, adaptivetau's rows of output), so paths of
# different lengths compare fairly. Each measurement is the median of
# `repeats` runs.

args <- commandArgs(trailingOnly = TRUE)
peer_library <- if (length(args)) args[1] else file.path("..", "build", "peer-library")
repeats <- 5L

library(tovi)
# The peers and their own dependencies are found in the peer library, for
# this process only.
.libPaths(c(peer_library, .libPaths()))
suppressPackageStartupMessages({
  library(GillespieSSA2)
  library(adaptivetau)
})
options(tovi.cache_dir = file.path(tempdir(), "tovi-bench-cache"))

# A network given once for all three tools: species, initial counts, and per
# reaction its reactants, its effect and its stochastic constant.
mass_action <- function(name, reactants, effect, constant) {
  list(name = name, reactants = reactants, effect = effect, constant = constant)
}

lotka_volterra <- list(
  initial = c(prey = 1000, predator = 1000),
  reactions = list(
    mass_action("birth", "prey", c(prey = 1), 10),
    mass_action("predation", c("prey", "predator"), c(prey = -1, predator = 1), 0.01),
    mass_action("death", "predator", c(predator = -1), 10)
  ),
  final_time = 10, paths = 20, tau_final_time = 0.5
)

ring <- local({
  n <- 10
  x <- paste0("X", seq_len(n))
  after <- function(i, by = 1) x[(i + by - 1) %% n + 1]
  reactions <- c(
    lapply(seq_len(n), function(i) mass_action(paste0("make", i), character(),
                                               stats::setNames(1, x[i]), 100)),
    lapply(seq_len(n), function(i) mass_action(paste0("lose", i), x[i],
                                               stats::setNames(-1, x[i]), 0.1)),
    lapply(seq_len(n), function(i) mass_action(paste0("turn", i), x[i],
                                               stats::setNames(c(-1, 1), c(x[i], after(i))),
                                               0.5)),
    lapply(seq_len(n / 2), function(i) mass_action(paste0("pair", i), c(x[i], after(i, 5)),
                                                   stats::setNames(-1, after(i, 5)), 0.001))
  )
  list(initial = stats::setNames(rep(500, n), x), reactions = reactions,
       final_time = 20, paths = 20, tau_final_time = 0.5)
})

# tovi: the network as reactions(), constants named by reaction.
tovi_model <- function(network) {
  species <- names(network$initial)
  side <- function(counts) {
    terms <- ifelse(counts == 1, species, paste(counts, species))[counts > 0]
    if (length(terms)) paste(terms, collapse = " + ") else "0"
  }
  texts <- vapply(network$reactions, function(r) {
    before <- as.vector(table(factor(r$reactants, levels = species)))
    after <- before
    changed <- match(names(r$effect), species)
    after[changed] <- after[changed] + r$effect
    paste(side(before), "->", side(after))
  }, "")
  names(texts) <- vapply(network$reactions, `[[`, "", "name")
  do.call(reactions, c(as.list(texts), list(species = species)))
}

run_tovi <- function(network, model) {
  constants <- vapply(network$reactions, `[[`, 0, "constant")
  names(constants) <- vapply(network$reactions, `[[`, "", "name")
  time <- system.time(paths <- simulate(
    model, nsim = network$paths, times = seq(0, network$final_time, by = 0.5),
    parameters = constants, initial = network$initial))[["elapsed"]]
  c(events = sum(attr(paths, "events")), seconds = time)
}

# GillespieSSA2 needs its parameters named apart from its reactions.
ssa2_reactions <- function(network) {
  reactions <- lapply(network$reactions, function(r) {
    propensity <- paste(c(paste0("c_", r$name), r$reactants), collapse = " * ")
    GillespieSSA2::reaction(propensity, r$effect, r$name)
  })
  constants <- vapply(network$reactions, `[[`, 0, "constant")
  names(constants) <- paste0("c_", vapply(network$reactions, `[[`, "", "name"))
  list(compiled = compile_reactions(reactions, state_ids = names(network$initial),
                                    params = constants),
       params = constants)
}

run_ssa2 <- function(network, compiled) {
  events <- 0
  time <- system.time(for (p in seq_len(network$paths)) {
    out <- ssa(network$initial, compiled$compiled, final_time = network$final_time,
               params = compiled$params, method = ssa_exact(), census_interval = 0.5)
    events <- events + out$stats$num_steps
  })[["elapsed"]]
  c(events = events, seconds = time)
}

# adaptivetau calls its R rate function once per event, so it runs one
# path over a shorter time: events per second does not depend on the
# length of the run.
run_adaptivetau <- function(network) {
  species <- names(network$initial)
  transitions <- sapply(network$reactions, function(r) {
    column <- stats::setNames(numeric(length(species)), species)
    column[names(r$effect)] <- r$effect
    column
  })
  constants <- vapply(network$reactions, `[[`, 0, "constant")
  reactant_index <- lapply(network$reactions, function(r) match(r$reactants, species))
  rates <- function(x, params, t) {
    vapply(seq_along(params), function(j) params[j] * prod(x[reactant_index[[j]]]), 0)
  }
  time <- system.time(out <- ssa.exact(network$initial, transitions, rates, constants,
                                       tf = network$tau_final_time))[["elapsed"]]
  c(events = nrow(out) - 1, seconds = time)
}

median_rate <- function(run) {
  results <- replicate(repeats, run(), simplify = FALSE)
  rates <- vapply(results, function(r) r[["events"]] / r[["seconds"]], 0)
  chosen <- results[[order(rates)[(repeats + 1L) %/% 2L]]]
  c(chosen, events_per_second = median(rates))
}

set.seed(1)
rows <- list()
for (name in c("lotka_volterra", "ring")) {
  network <- get(name)
  model <- tovi_model(network)
  compiled <- ssa2_reactions(network)
  measured <- list(
    tovi = median_rate(function() run_tovi(network, model)),
    GillespieSSA2 = median_rate(function() run_ssa2(network, compiled)),
    adaptivetau = median_rate(function() run_adaptivetau(network))
  )
  for (tool in names(measured)) {
    m <- measured[[tool]]
    rows[[length(rows) + 1L]] <- data.frame(
      network = sprintf("%s (%d species, %d reactions)", name, length(network$initial),
                        length(network$reactions)),
      tool = tool, events = m[["events"]], seconds = m[["seconds"]],
      events_per_second = m[["events_per_second"]],
      tovi_ratio = measured$tovi[["events_per_second"]] / m[["events_per_second"]],
      stringsAsFactors = FALSE)
  }
}
table <- do.call(rbind, rows)
cat("Exact simulation, events per second (median of", repeats, "runs);",
    "tovi_ratio = tovi's rate / the tool's rate\n\n")
print(format(table, big.mark = ",", digits = 3), row.names = FALSE)
faster <- do.call(rbind, lapply(split(table, table$network), function(t) {
  peers <- t[t$tool != "tovi", ]
  best <- peers[which.max(peers$events_per_second), ]
  data.frame(network = best$network, faster_peer = best$tool, tovi_ratio = best$tovi_ratio)
}))
cat("\nAgainst the faster peer of each network:\n")
print(format(faster, digits = 3), row.names = FALSE)
