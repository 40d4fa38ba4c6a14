# lna_posterior(): priors, the posterior against a closed form on a grid,
# rejected points, reproducible chains under every future plan, the
# convergence warning, and the methods of the result.

immigration_death <- function() reactions(immigration = "0 -> A", death = "A -> 0")

# A short exactly counted series of the immigration-death process, whose
# LNA is linear: the transition from x over a step h is normal with mean
# x e^(-d h) + (k / d)(1 - e^(-d h)) and variance
# x e^(-d h)(1 - e^(-d h)) + (k / d)(1 - e^(-d h)), the exact moments.
immigration_counts <- function() {
  simulate(immigration_death(), seed = 11, times = 0:10,
           parameters = c(immigration = 10, death = 0.5), initial = c(A = 12))
}

closed_form_loglik <- function(k, d, counts) {
  x <- counts$A
  h <- diff(counts$time)
  decay <- exp(-d * h)
  before <- x[-length(x)]
  mean <- before * decay + k / d * (1 - decay)
  variance <- before * decay * (1 - decay) + k / d * (1 - decay)
  sum(stats::dnorm(x[-1], mean, sqrt(variance), log = TRUE))
}

# Posterior means and sds of k and d by integrating prior x likelihood on a
# 301 x 301 grid of the natural scale spanning 8 approximate sds around the
# mode (found by optim() on the closed form).
grid_moments <- function(counts, log_prior) {
  objective <- function(p) -(closed_form_loglik(p[1], p[2], counts) + log_prior(p[1], p[2]))
  mode <- stats::optim(c(10, 0.5), objective, method = "L-BFGS-B", lower = c(0.1, 0.01),
                       hessian = TRUE)
  sds <- sqrt(diag(solve(mode$hessian)))
  axis <- function(i) seq(max(1e-6, mode$par[i] - 8 * sds[i]), mode$par[i] + 8 * sds[i],
                          length.out = 301)
  k <- axis(1)
  d <- axis(2)
  logpost <- outer(k, d, Vectorize(function(k, d)
    closed_form_loglik(k, d, counts) + log_prior(k, d)))
  weight <- exp(logpost - max(logpost[is.finite(logpost)]))
  weight[!is.finite(weight)] <- 0
  weight <- weight / sum(weight)
  moments <- function(values, marginal) {
    mean <- sum(values * marginal)
    c(mean = mean, sd = sqrt(sum((values - mean)^2 * marginal)))
  }
  rbind(immigration = moments(k, rowSums(weight)), death = moments(d, colSums(weight)))
}

test_that("the closed form is the LNA likelihood of the immigration-death process", {
  counts <- immigration_counts()
  model <- immigration_death()
  for (p in list(c(10, 0.5), c(4, 0.2), c(25, 1.3)))
    expect_equal(lna_loglik(model, counts, c(immigration = p[1], death = p[2])),
                 closed_form_loglik(p[1], p[2], counts), tolerance = 1e-6)
})

test_that("posterior means and sds agree with a grid integration within Monte Carlo error", {
  counts <- immigration_counts()
  model <- immigration_death()
  # Gamma priors on both rates, and a bounded uniform with a log-normal: the
  # second puts the sampler's logit scale and its Jacobian to work.
  cases <- list(
    gamma = list(prior = list(immigration = prior_gamma(2, 0.2), death = prior_gamma(2, 4)),
                 log_prior = function(k, d) dgamma(k, 2, 0.2, log = TRUE) +
                   dgamma(d, 2, 4, log = TRUE)),
    bounded = list(prior = list(immigration = prior_uniform(4, 14),
                                death = prior_lognormal(log(0.3), 0.5)),
                   log_prior = function(k, d) dunif(k, 4, 14, log = TRUE) +
                     dlnorm(d, log(0.3), 0.5, log = TRUE)))
  set.seed(5)
  for (name in names(cases)) {
    case <- cases[[name]]
    post <- lna_posterior(model, counts, case$prior, start = c(immigration = 8, death = 0.4),
                          chains = 4, iter = 2500, warmup = 1000)
    expected <- grid_moments(counts, case$log_prior)
    draws <- post$draws
    for (v in c("immigration", "death")) {
      x <- posterior::extract_variable_matrix(draws, v)
      # Four Monte Carlo standard errors (from posterior's ESS-based
      # estimates) plus 1 % of the sd for the grid's own error: a chance
      # failure is rarer than 1 in 10^4 per comparison, while a sampler that
      # leaves out the Jacobian of its unbounded scale fails most of them.
      expect_lt(abs(mean(x) - expected[v, "mean"]),
                4 * posterior::mcse_mean(x) + 0.01 * expected[v, "sd"], label = paste(name, v, "mean"))
      expect_lt(abs(sd(x) - expected[v, "sd"]),
                4 * posterior::mcse_sd(x) + 0.01 * expected[v, "sd"], label = paste(name, v, "sd"))
    }
    if (name == "bounded")
      expect_true(all(x > 0) && all(posterior::extract_variable_matrix(draws, "immigration") > 4 &
                                      posterior::extract_variable_matrix(draws, "immigration") < 14))
  }
})

test_that("priors give the densities of their distributions and refuse bad arguments", {
  cases <- list(
    list(prior_lognormal(0.5, 2), function(x) dlnorm(x, 0.5, 2, log = TRUE)),
    list(prior_gamma(3, 2), function(x) dgamma(x, 3, 2, log = TRUE)),
    list(prior_uniform(1, 4), function(x) dunif(x, 1, 4, log = TRUE)),
    list(prior_halfnormal(2), function(x) log(2) + dnorm(x, 0, 2, log = TRUE)),
    list(prior_exponential(0.5), function(x) dexp(x, 0.5, log = TRUE)),
    list(prior_beta(2, 5), function(x) dbeta(x, 2, 5, log = TRUE)))
  for (case in cases) {
    prior <- case[[1]]
    for (x in c(0.3, 0.9, 2.5))
      expect_equal(prior$logdensity(x), case[[2]](x), info = format(prior))
    set.seed(1)
    draws <- prior$random(4000)
    expect_true(all(draws >= prior$lower & draws <= prior$upper))
  }
  expect_equal(format(prior_gamma(3, 2)), "gamma(shape = 3, rate = 2)")

  bad <- list(
    list(quote(prior_lognormal(0, -1)), "sdlog"),
    list(quote(prior_gamma(NA, 1)), "shape"),
    list(quote(prior_uniform(3, 1)), "upper"),
    list(quote(prior_uniform(-1, 1)), "lower"),
    list(quote(prior_beta(1, c(1, 2))), "shape2"),
    list(quote(prior_density("not a function")), "logdensity"),
    list(quote(prior_density(function(x) 0, upper = Inf, random = 3)), "random"))
  for (case in bad) {
    condition <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(condition, "tovi_error_argument")
    expect_identical(condition$arg, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("every free parameter needs a prior, and the error names those without", {
  counts <- immigration_counts()
  model <- immigration_death()
  condition <- tryCatch(lna_posterior(model, counts, list(death = prior_gamma(2, 4)),
                                      start = c(immigration = 8, death = 0.4)),
                        error = function(e) e)
  expect_s3_class(condition, "tovi_error_argument")
  expect_identical(condition$arg, "prior")
  expect_match(conditionMessage(condition), "free parameter immigration;")

  # With a noise parameter of the filter, it needs one as well.
  noisy <- data.frame(time = counts$time, A = counts$A + 0.5)
  expect_error(lna_posterior(model, noisy, list(death = prior_gamma(2, 4)), noise = "sd"),
               "free parameters immigration, sd;", class = "tovi_error_argument")
  # Held parameters need none, and one that is not free is refused.
  expect_error(lna_posterior(model, counts, list(immigration = prior_gamma(2, 1),
                                                 death = prior_gamma(2, 4)),
                             fixed = c(death = 0.5)),
               "death, which is not a free parameter", class = "tovi_error_argument")
  expect_error(lna_posterior(model, counts, list(immigration = 3, death = prior_gamma(2, 4))),
               "something other than a prior for immigration", class = "tovi_error_argument")
  expect_error(lna_posterior(model, counts), "immigration, death",
               class = "tovi_error_argument")
})

test_that("bad sampler arguments are errors that name them", {
  counts <- immigration_counts()
  model <- immigration_death()
  prior <- list(immigration = prior_gamma(2, 0.2), death = prior_gamma(2, 4))
  cases <- list(list(list(chains = 0), "chains"), list(list(iter = 2.5), "iter"),
                list(list(warmup = -1), "warmup"), list(list(thin = 0), "thin"),
                list(list(iter = 10, thin = 20), "thin"),
                list(list(control = list(bogus = 1)), "control"),
                list(list(control = list(max_rhat = 0.5)), "control"),
                list(list(start = c(immigration = -1, death = 1)), NULL),
                list(list(start = c(immigration = 20, death = 0.5),
                          prior = list(immigration = prior_uniform(1, 10),
                                       death = prior_gamma(2, 4))), "start"))
  for (case in cases) {
    arguments <- utils::modifyList(list(model = model, data = counts, prior = prior,
                                        start = c(immigration = 8, death = 0.4), iter = 20),
                                   case[[1]])
    condition <- tryCatch(do.call(lna_posterior, arguments), error = function(e) e)
    expect_s3_class(condition, "error")
    if (!is.null(case[[2]])) {
      expect_s3_class(condition, "tovi_error_argument")
      expect_identical(condition$arg, case[[2]])
    }
  }
})

test_that("points where the likelihood cannot be evaluated are rejected quietly", {
  counts <- immigration_counts()
  model <- immigration_death()
  problem <- tovi:::prepare_likelihood(model, counts, "restarting", 1)
  priors <- tovi:::check_priors(list(immigration = prior_gamma(2, 0.2),
                                     death = prior_gamma(2, 4)), c("immigration", "death"))
  target <- tovi:::posterior_target(problem, c("immigration", "death"), c(), priors, 0L)
  z <- log(c(10, 0.5))
  expect_true(is.finite(target$logdensity(z)))

  # What evaluate_likelihood() may do at a point it cannot score: raise an
  # error, return -Inf or NaN, or warn (class tovi_warning_evaluation) and
  # return -Inf. Each is a rejection, counted and silent.
  outcomes <- list(
    error = function(...) stop("the LNA covariance is singular"),
    minus_inf = function(...) -Inf,
    nan = function(...) NaN,
    warned = function(...) {
      warning(structure(class = c("tovi_warning_evaluation", "warning", "condition"),
                        list(message = "cannot evaluate", call = NULL)))
      -Inf
    })
  original <- tovi:::evaluate_likelihood
  on.exit(assignInNamespace("evaluate_likelihood", original, "tovi"))
  for (name in names(outcomes)) {
    assignInNamespace("evaluate_likelihood", outcomes[[name]], "tovi")
    target$state$rejected <- 0L
    expect_silent(value <- target$logdensity(z))
    expect_identical(value, -Inf, info = name)
    expect_identical(target$state$rejected, 1L, info = name)
  }
  assignInNamespace("evaluate_likelihood", original, "tovi")

  # A sampler that meets such points stays where it is: here the likelihood
  # fails wherever death > 0.8, inside the prior's support.
  failing <- function(problem, theta, trace = 0L) {
    if (theta[["death"]] > 0.8) stop("the solver failed") else original(problem, theta, trace)
  }
  assignInNamespace("evaluate_likelihood", failing, "tovi")
  set.seed(3)
  post <- suppressWarnings(lna_posterior(model, counts,
                                         list(immigration = prior_gamma(2, 0.2),
                                              death = prior_uniform(0.05, 3)),
                                         start = c(immigration = 10, death = 0.7),
                                         chains = 2, iter = 300, warmup = 200))
  expect_true(all(posterior::extract_variable_matrix(post$draws, "death") <= 0.8))
  expect_gt(sum(post$rejected), 0)
  expect_output(print(post), "could not be evaluated \\(rejected\\)")
})

test_that("chains are reproducible from set.seed() and identical under every plan", {
  counts <- immigration_counts()
  model <- immigration_death()
  prior <- list(immigration = prior_gamma(2, 0.2), death = prior_gamma(2, 4))
  run <- function() suppressWarnings(
    lna_posterior(model, counts, prior, start = c(immigration = 8, death = 0.4), chains = 3,
                  iter = 150, warmup = 100))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(42)
  # Quiet by default: the engine's own line on every run is not shown.
  expect_silent(sequential <- run())
  after <- stats::runif(1)
  set.seed(42)
  again <- run()
  expect_identical(stats::runif(1), after)
  expect_identical(again$draws, sequential$draws)
  future::plan(future::multisession, workers = 2)
  set.seed(42)
  parallel <- run()
  expect_identical(parallel$draws, sequential$draws)
  future::plan(future::sequential)
  # The chains differ from each other.
  values <- posterior::extract_variable_matrix(sequential$draws, "death")
  expect_false(identical(values[, 1], values[, 2]))
  expect_equal(dim(values), c(150L, 3L))
})

test_that("short chains raise a classed warning with R-hat and ESS figures", {
  counts <- immigration_counts()
  model <- immigration_death()
  prior <- list(immigration = prior_gamma(2, 0.2), death = prior_gamma(2, 4))
  set.seed(1)
  expect_warning(lna_posterior(model, counts, prior, start = c(immigration = 8, death = 0.4),
                               chains = 2, iter = 60, warmup = 50),
                 "effective sample size below 200 for .*bulk [0-9]+, tail [0-9]+",
                 class = "tovi_warning_sampler")
})

test_that("a posterior from a fit, with noise, works with posterior, bayesplot and its methods", {
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> 0")
  set.seed(8)
  paths <- simulate(sir, times = seq(0, 8, by = 0.5),
                    parameters = c(infection = 1.5, recovery = 0.5),
                    initial = c(S = 490, I = 10), system_size = 500)
  # The infected counted with measurement noise of unknown sd; S0 known.
  observed <- data.frame(time = paths$time, I = paths$I + round(rnorm(nrow(paths), 0, 3)))
  observed$I[1] <- 10
  arguments <- list(model = sir, data = observed, system_size = 500, observe = "I",
                    noise = "sd", initial = c(S = 490))
  fit <- suppressWarnings(do.call(lna_fit, c(arguments, list(
    start = c(infection = 1.5, recovery = 0.5, sd = 3)))))
  prior <- list(infection = prior_lognormal(0, 1), recovery = prior_gamma(2, 4),
                sd = prior_halfnormal(10))
  set.seed(9)
  post <- suppressWarnings(do.call(lna_posterior, c(arguments, list(
    prior = prior, start = fit, chains = 2, iter = 600, warmup = 300))))
  expect_s3_class(post, "lna_posterior")
  draws <- posterior::as_draws(post)
  expect_s3_class(draws, "draws_array")
  expect_identical(posterior::variables(draws), c("infection", "recovery", "sd"))
  table <- posterior::summarise_draws(draws)
  expect_equal(table$mean, unname(post$summary$mean))
  expect_true(all(posterior::extract_variable_matrix(draws, "sd") > 0))
  # The posterior lies near the maximum-likelihood estimates.
  expect_lt(abs(log(post$summary["infection", "q50"] / coef(fit)[["infection"]])), 0.2)

  expect_output(print(post), "infection .*recovery .*sd", )
  expect_output(print(summary(post)), "sd: halfnormal\\(sd = 10\\)")
  frame <- as.data.frame(post)
  expect_identical(names(frame), c("infection", "recovery", "sd", ".chain", ".iteration", ".draw"))
  expect_equal(nrow(frame), 1200)

  r0 <- derived_draws(post, R0 = ~ infection / recovery,
                      generation = function(p) 1 / p[["recovery"]])
  expect_equal(as.vector(r0[, , "R0"]), frame$infection / frame$recovery)
  expect_equal(as.vector(r0[, , "generation"]), 1 / frame$recovery)
  expect_error(derived_draws(post, ~ infection), "named argument", class = "tovi_error_argument")
  expect_error(derived_draws(post, R0 = "infection"), "formula or a function",
               class = "tovi_error_argument")

  sets <- simulate(post, nsim = 3, seed = 1, method = "lna")
  expect_length(sets, 3)
  expect_identical(names(sets[[1]]), names(observed))
  expect_true(all(attr(sets, "draws") %in% seq_len(1200)))
  expect_identical(simulate(post, nsim = 3, seed = 1, method = "lna"), sets)
  band <- predict(post, ndraws = 40, seed = 2)
  expect_identical(names(band), c("series", "time", "species", "observed", "mean", "lower", "upper"))
  expect_true(all(band$lower <= band$mean & band$mean <= band$upper))
  # Nearly every observation lies in the 95 % posterior predictive band.
  expect_gt(mean(band$observed >= band$lower & band$observed <= band$upper), 0.8)

  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  expect_identical(plot(post), post)
  grDevices::dev.off()
  expect_error(plot(post, variables = "beta"), class = "tovi_error_argument")
  skip_if_not_installed("bayesplot")
  expect_s3_class(bayesplot::mcmc_trace(draws), "ggplot")
})
