# The child process of revisions.R: times every case of cases with
# whichever tovi R_LIBS finds first, and saves per case the time of one
# call, its value, and, where the library can forget a model's rate laws
# (revisions since the check at every accepted step), the time with the
# rates unchecked.
#
# The inputs (data sets, starting points) come from INPUTS, written once by
# revisions.R, and the hand-written test models are the libraries it
# compiled once, so both revisions see the same inputs and the same
# derivative code; only the models that reactions() generates are each
# revision's own. Everything is timed on one thread.
#
#   Rscript cases.R BENCH_DIR INPUTS OUTPUT

suppressPackageStartupMessages(library(tovi))
args <- commandArgs(TRUE)
bench_dir <- args[1]
inputs <- readRDS(args[2])
output <- args[3]
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "scaling", "chain.R"))
options(tovi.threads = 1L)

hand_written <- lapply(inputs$models, function(path) {
  name <- tools::file_path_sans_ext(basename(path))
  getNativeSymbolInfo(name, PACKAGE = dyn.load(path))$address
})

lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
chains <- lapply(c(chain16 = 16L, chain32 = 32L), stiff_chain_network)
lv_data <- inputs$lv_data
lv_theta <- inputs$lv_theta
lv_size <- inputs$lv_size
lv_orders <- c(1L, 2L, 1L)
chain_orders <- c(0L, 1L, 1L, 1L, 2L)

# ---- The native contracts ---------------------------------------------------

calclik_case <- function(model, observations, rates, orders, omega, method) {
  observations <- as.matrix(observations)
  storage.mode(observations) <- "double"
  n <- ncol(observations) - 1L
  packed <- as.vector(t(observations))
  parameters <- if (method == 0L) rates * omega^(1 - orders) else unname(rates)
  force(model)
  function() .Call("calclik", model, length(rates), as.integer(n * (n + 5) / 2),
                   as.integer(omega), 1e-6, 1e-6, packed, nrow(observations),
                   ncol(observations), as.integer(orders), parameters, method,
                   PACKAGE = "tovi")
}

# The moments at every time, as one vector.
calcdens_case <- function(model, state, times, rates, rtol = 1e-8, atol = 1e-8) {
  n <- length(state)
  force(model)
  function() {
    path <- .Call("calcdens", state, 0, times, numeric(n), numeric(n * (n + 1) / 2),
                  unname(rates), as.integer(n * (n + 5) / 2), rtol, atol, model,
                  PACKAGE = "tovi")
    unlist(lapply(path, function(point) c(point$ODE, point$VAR, point$MEAN)))
  }
}

# The estimates of runmodel's fit.
runmodel_case <- function(model, observations, start, optimiser, tol) {
  observations <- as.matrix(observations)
  packed <- as.vector(t(observations))
  force(model)
  function() {
    fit <- .Call("runmodel", model, 3L, 7L, 5000L, 200L, tol, 0.01, 1e-6, 1e-6, packed,
                 nrow(observations), 3L, c(1L, 2L, 1L), start, optimiser, 1L, 0L,
                 PACKAGE = "tovi")
    fit$ES
  }
}

lv_generated <- tovi:::model_symbols(lv)$lna$address
chain16_data <- inputs$chain_data$chain16
chain16_table <- chain16_data[, c("time", paste0("X", 1:16))]
hand_chain <- hand_written$stiff_chain
hand_lv <- hand_written$lotka_volterra

cases <- list()
add <- function(name, run, model = NULL, group = "R layer")
  cases[[name]] <<- list(run = run, model = model, group = group)

methods <- c(molecules = 0L, restarting = 1L, `by-interval` = 3L, `non-restarting` = 4L)
for (m in names(methods)) {
  add(sprintf("calclik %d, bundled example (generated)", methods[[m]]),
      calclik_case(lv_generated, lv_data, lv_theta, lv_orders, lv_size, methods[[m]]), lv,
      "native contract")
  add(sprintf("calclik %d, LV test model, 100 rows", methods[[m]]),
      calclik_case(hand_lv, inputs$lv_benchmark_data, lv_theta, lv_orders, lv_size,
                   methods[[m]]), group = "native contract")
  add(sprintf("calclik %d, stiff chain test model n=16", methods[[m]]),
      calclik_case(hand_chain, chain16_table, stiff_chain_parameters, chain_orders,
                   chain_system_size, methods[[m]]), group = "native contract")
}
add("calcdens, bundled example (generated)",
    calcdens_case(lv_generated, c(0.75, 0.8), seq(0.5, 30, by = 0.5), lv_theta), lv,
    "native contract")
add("calcdens, stiff chain test model n=16",
    calcdens_case(hand_chain, rep(0.5, 16), as.double(1:30), stiff_chain_parameters), group = "native contract")
add("runmodel simplex, LV test model",
    runmodel_case(hand_lv, inputs$lv_benchmark_data, inputs$lv_start, 0L, 1e-6),
    group = "native contract")
add("runmodel BFGS, LV test model",
    runmodel_case(hand_lv, inputs$lv_benchmark_data, inputs$lv_start, 1L, 1e-3),
    group = "native contract")

# ---- The R layer ------------------------------------------------------------

add("lna_trajectory(), bundled example",
    function() {
      path <- lna_trajectory(lv, initial = c(prey = 150, predator = 160),
                             times = seq(0, 30, by = 0.5), parameters = lv_theta,
                             system_size = lv_size)
      c(path$mean, path$covariance)
    }, lv)
for (m in names(methods))
  add(sprintf("lna_loglik() %s, bundled example", m),
      local({ m <- m; function() lna_loglik(lv, lv_data, lv_theta, method = m,
                                            system_size = lv_size) }), lv)
add("lna_loglik() filter, noise 5",
    function() lna_loglik(lv, lv_data, lv_theta, noise = 5, system_size = lv_size), lv)
add("lna_loglik() filter, prey alone, noise 5",
    function() lna_loglik(lv, lv_data[, c("time", "prey")], lv_theta, noise = 5,
                          initial = c(predator = 160), system_size = lv_size), lv)
add("lna_fit() default (10 starts)",
    function() {
      fit <- lna_fit(lv, lv_data, inputs$lv_start_named, system_size = lv_size)
      c(as.numeric(logLik(fit)), coef(fit))
    }, lv)
add("lna_fit() one local run",
    function() {
      fit <- lna_fit(lv, lv_data, inputs$lv_start_named, system_size = lv_size, multistart = 1)
      c(as.numeric(logLik(fit)), coef(fit))
    }, lv)
lv_fit <- lna_fit(lv, lv_data, inputs$lv_start_named, system_size = lv_size, multistart = 1)
add("profile() of birth, 5 points",
    function() profile(lv_fit, which = "birth", points = 5)$profiles$birth$loglik, lv)
add("simulate() exact, 10 paths",
    function() {
      paths <- simulate(lv, nsim = 10, seed = 1, times = seq(0, 30, by = 0.5),
                        parameters = lv_theta, initial = c(prey = 150, predator = 160),
                        system_size = lv_size)
      c(paths$prey, paths$predator)
    }, lv)
add("simulate() LNA, 10 paths",
    function() {
      paths <- simulate(lv, nsim = 10, seed = 1, times = seq(0, 30, by = 0.5),
                        parameters = lv_theta, initial = c(prey = 150, predator = 160),
                        system_size = lv_size, method = "lna", counts = FALSE)
      c(paths$prey, paths$predator)
    }, lv)
lv_problem <- tovi:::prepare_likelihood(lv, lv_data, "restarting", lv_size)
add("gradient by sensitivities, bundled example",
    function() {
      result <- tovi:::likelihood_gradient(lv_problem, lv_theta)
      c(result$loglik, result$gradient)
    }, lv)
chain16_problem <- tovi:::prepare_likelihood(chains$chain16, chain16_data, "restarting",
                                             chain_system_size, rtol = 1e-8, atol = 1e-8)
add("gradient by sensitivities, stiff chain n=16",
    function() {
      result <- tovi:::likelihood_gradient(chain16_problem, stiff_chain_parameters)
      c(result$loglik, result$gradient)
    }, chains$chain16)
for (chain in names(chains))
  add(sprintf("lna_loglik() stiff chain n=%d, rtol 1e-8", length(chains[[chain]]$species)),
      local({
        model <- chains[[chain]]
        data <- inputs$chain_data[[chain]]
        function() lna_loglik(model, data, stiff_chain_parameters,
                              system_size = chain_system_size, rtol = 1e-8, atol = 1e-8)
      }), chains[[chain]])

# ---- Timing -----------------------------------------------------------------

# unchecked() (common.R) runs f with the model's rates unknown to the
# library, which then integrates as before the rate laws were checked at
# every accepted step; a revision before the checks cannot forget them.
can_uncheck <- exists("C_tovi_register_rate_laws", envir = asNamespace("tovi")) &&
  exists("register_rate_laws", envir = asNamespace("tovi"))

# The console text of the contracts goes to a null sink while they are timed.
quietly <- function(f) {
  sink(nullfile())
  on.exit(sink())
  f()
}

rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  value <- tryCatch(quietly(case$run), error = function(e) e)
  if (inherits(value, "error"))
    return(list(name = name, group = case$group, ms = NA_real_, unchecked_ms = NA_real_,
                value = NULL, error = conditionMessage(value)))
  ms <- 1e3 * quietly(function() median_time(case$run, batches = 3, least = 0.1))
  unchecked_ms <- NA_real_
  if (can_uncheck && !is.null(case$model))
    unchecked_ms <- 1e3 * unchecked(case$model, function()
      quietly(function() median_time(case$run, batches = 3, least = 0.1)))
  list(name = name, group = case$group, ms = ms, unchecked_ms = unchecked_ms,
       value = as.numeric(value), error = NA_character_)
})
names(rows) <- names(cases)
saveRDS(rows, output)
