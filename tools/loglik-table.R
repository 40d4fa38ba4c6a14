# lna_loglik() on the test networks, every method and observation model, one
# line per case in %.17g, for a comparison across revisions:
#
#   R_LIBS=$PWD/.lib Rscript tools/loglik-table.R > before.tsv
#   ... change the library, make install ...
#   R_LIBS=$PWD/.lib Rscript tools/loglik-table.R > after.tsv
#   Rscript tools/contract-outputs.R --compare before.tsv after.tsv
suppressMessages(library(tovi))
source(file.path("tests", "testthat", "models", "stiff_chain.R"))

networks <- list(
  lotka_volterra = list(
    model = reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                      death = "predator -> 0"),
    rates = c(birth = 0.5, predation = 0.5, death = 0.3),
    initial = c(prey = 150, predator = 160), omega = 200, times = seq(0, 10, by = 0.5),
    partial = "prey", combination = c(total = "prey + predator")),
  immigration_death = list(
    model = reactions(immigration = "0 -> X", death = "X -> 0"),
    rates = c(immigration = 10, death = 0.5), initial = c(X = 5), omega = 1,
    times = seq(0, 10, by = 0.5), partial = "X", combination = NULL),
  sir = list(
    model = reactions(infection = "S + I -> 2 I", recovery = "I -> 0"),
    rates = c(infection = 1.5, recovery = 0.5), initial = c(S = 990, I = 10),
    omega = 1000, times = seq(0, 10, by = 0.5), partial = "I",
    combination = c(alive = "S + I")),
  enzyme = list(
    model = reactions(bind = "E + S -> SE", unbind = "SE -> E + S", convert = "SE -> E + P"),
    rates = c(bind = 1, unbind = 0.5, convert = 0.8),
    initial = c(E = 20, S = 50, SE = 0, P = 0), omega = 10, times = seq(0, 8, by = 0.5),
    partial = "P", combination = c(bound = "SE + P")),
  gene = list(
    model = reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                      translation = "M -> M + P", protein_decay = "P -> 0"),
    rates = c(transcription = 4, mrna_decay = 0.4, translation = 2, protein_decay = 0.1),
    initial = c(M = 10, P = 100), omega = 1, times = seq(0, 30, by = 1), partial = "P",
    combination = c(both = "M + P")),
  stiff_chain = list(
    model = stiff_chain_network(4), rates = stiff_chain_parameters,
    initial = c(X1 = 2, X2 = 1, X3 = 8, X4 = 1), omega = 5, times = seq(0, 4, by = 0.5),
    partial = "X3", combination = c(tail = "X3 + X4"))
)

value <- function(expr) {
  v <- withCallingHandlers(
    tryCatch(expr, error = function(e) paste("error:", conditionMessage(e))),
    warning = function(w) invokeRestart("muffleWarning"))
  if (is.character(v)) gsub("\\s+", "_", v) else sprintf("%.17g", v)
}

for (name in names(networks)) {
  net <- networks[[name]]
  data <- simulate(net$model, nsim = 2, seed = 11, times = net$times, parameters = net$rates,
                   initial = net$initial, system_size = net$omega)
  unobserved <- setdiff(names(net$initial), net$partial)
  # The partial data: the one observed species with measurement noise (fixed
  # seed); the combination's data: the sum of its species, exact.
  set.seed(3)
  seen <- data[c("series", "time", net$partial)]
  seen[[net$partial]] <- seen[[net$partial]] + round(stats::rnorm(nrow(seen), sd = 2))
  combined <- NULL
  if (!is.null(net$combination)) {
    parts <- trimws(strsplit(net$combination, "+", fixed = TRUE)[[1]])
    combined <- data[c("series", "time")]
    combined[[names(net$combination)]] <- rowSums(data[parts])
  }
  for (method in c("restarting", "non-restarting", "molecules")) {
    cases <- list(
      counts = function() lna_loglik(net$model, data, net$rates, method = method,
                                     system_size = net$omega),
      noisy = function() lna_loglik(net$model, data, net$rates, method = method,
                                    system_size = net$omega, noise = 1.5),
      partial = function() lna_loglik(net$model, seen, net$rates, method = method,
                                      system_size = net$omega, observe = net$partial,
                                      noise = 2, initial = net$initial[unobserved]),
      combination = function() lna_loglik(net$model, combined, net$rates, method = method,
                                          system_size = net$omega,
                                          observe = net$combination, noise = 1,
                                          initial = net$initial)
    )
    if (is.null(combined))
      cases$combination <- NULL
    for (case in names(cases)) {
      cat(sprintf("%s/%s/%s", name, method, case), "\t\t", value(cases[[case]]()), "\n",
          sep = "")
    }
  }
}
