# update() of a fit: from the model and data the fit carries, its call's
# arguments where they can be evaluated and its recorded values where not,
# in this session and in a new one.

test_that("update() refits with the arguments it is given and checks them", {
  fit <- shape_fits()$infected
  held <- update(fit, fixed = c(recovery = 0.5))
  direct <- lna_fit(sir_network(), sir_outbreak(), start = c(infection = 1),
                    fixed = c(recovery = 0.5), system_size = 1000, initial = c(S = 990, R = 0))
  expect_equal(coef(held), coef(direct), tolerance = 1e-10)
  expect_identical(held$call$fixed, quote(c(recovery = 0.5)))
  # Freed, recovery starts from the value it was held at, as 'start' does
  # not name it; the refit finds the optimum of the free fit.
  freed <- update(direct, fixed = NULL)
  expect_identical(freed$call$fixed, NULL)
  expect_equal(coef(freed), coef(fit), tolerance = 1e-5)

  call <- update(fit, method = "non-restarting", evaluate = FALSE)
  expect_identical(call$method, "non-restarting")
  expect_identical(call$start, fit$call$start)

  expect_error(update(fit, 2), class = "tovi_error_argument")
  expect_error(update(fit, fixd = c(recovery = 0.5)), "no argument 'fixd'",
               class = "tovi_error_argument")
  expect_error(update(fit, evaluate = NA), class = "tovi_error_argument")
})

skip_if_not_installed("callr")

test_that("update() of a fit read back in a new process uses what the fit carries", {
  sir <- sir_network()
  infected <- sir_outbreak()
  known <- c(S = 990, R = 0)
  begin <- c(infection = 1, recovery = 1)
  lv <- lv_network()
  counts <- read.csv(tovi_example())[1:31, ]
  both <- data.frame(time = counts$time, prey = counts$prey, total = counts$prey + counts$predator)
  seen <- c("prey", total = "prey + predator")
  variant <- "non-restarting"
  fits <- list(
    # start given in the call, initial only through a variable of this session
    literal_start = lna_fit(sir, infected, start = c(infection = 1, recovery = 1),
                            system_size = 1000, initial = known, noise = 2),
    # start through a variable too: the refit starts from the estimates
    variable_start = lna_fit(sir, infected, start = begin, system_size = 1000,
                             initial = known),
    # the observed quantities and the method through variables
    combination = lna_fit(lv, both, start = c(birth = 0.5, predation = 0.5, death = 0.3),
                          system_size = 200, observe = seen, method = variant))
  file <- tempfile(fileext = ".rds")
  saveRDS(fits, file)

  elsewhere <- callr::r(function(file, cache) {
    options(tovi.cache_dir = cache)
    library(tovi)
    fits <- readRDS(file)
    again <- lapply(fits, update)
    list(missing = !any(vapply(c("sir", "infected", "known", "begin", "seen", "variant"),
                               exists, TRUE)),
         coef = lapply(again, coef), loglik = lapply(again, function(f) f$loglik),
         held = coef(update(fits$literal_start, fixed = c(recovery = 0.5))),
         shorter = coef(update(fits$variable_start,
                                             data = fits$variable_start$data[1:25, ])),
         call = deparse(update(fits$literal_start, fixed = c(recovery = 0.5),
                                      evaluate = FALSE)))
  }, args = list(file = file, cache = getOption("tovi.cache_dir")), libpath = .libPaths())

  expect_true(elsewhere$missing)
  # The same problem from the same start is the same fit.
  for (name in c("literal_start", "combination")) {
    expect_equal(elsewhere$coef[[name]], coef(fits[[name]]), tolerance = 1e-10, info = name)
    expect_equal(elsewhere$loglik[[name]], fits[[name]]$loglik, tolerance = 1e-12, info = name)
  }
  # From the estimates BFGS stops at once: a relative tolerance of 1e-10 on
  # the objective leaves the estimates within 1e-5 of themselves.
  expect_equal(elsewhere$coef$variable_start, coef(fits$variable_start), tolerance = 1e-5)
  expect_gte(elsewhere$loglik$variable_start, fits$variable_start$loglik - 1e-8)

  expect_equal(elsewhere$held, coef(update(fits$literal_start, fixed = c(recovery = 0.5))),
               tolerance = 1e-10)
  shorter <- lna_fit(sir, infected[1:25, ], start = coef(fits$variable_start),
                     system_size = 1000, initial = known)
  expect_equal(elsewhere$shorter, coef(shorter), tolerance = 1e-10)
  expect_match(paste(elsewhere$call, collapse = " "), "fixed = c(recovery = 0.5)", fixed = TRUE)
})
