# Profile likelihoods of lna_fit objects: the profile points against an
# independent optimiser, profile against Wald limits on a well-determined
# and a weakly determined fit, joint profiles, the same results under every
# future plan, progress, and bad arguments.

profile_setup <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      model <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                         death = "predator -> 0")
      counts <- read.csv(tovi_example())
      start <- c(birth = 0.4, predation = 0.4, death = 0.4)
      made <<- list(
        model = model, counts = counts,
        fit = lna_fit(model, counts, start, system_size = 200),
        # Five intervals of the series: birth and predation are loosely held
        # and their profiles flatter above the estimate; death is flatter
        # below (towards no deaths the profile levels off near deviance 4).
        short = lna_fit(model, counts[1:6, ], start, system_size = 200))
    }
    made
  }
})

# The profile log-likelihood at one held value, by a minimiser of its own:
# Nelder-Mead on lna_loglik() over the other log-rates, started from the
# fit's estimates rather than from a neighbouring point.
independent_profile <- function(fit, data, name, value) {
  s <- profile_setup()
  others <- setdiff(names(coef(fit)), name)
  loglik <- function(beta) {
    rates <- coef(fit)
    rates[others] <- exp(beta)
    rates[name] <- value
    lna_loglik(s$model, data, rates, system_size = 200, rtol = 1e-8, atol = 1e-8)
  }
  run <- optim(log(coef(fit)[others]), function(beta) -loglik(beta),
               control = list(reltol = 1e-12, maxit = 2000))
  -run$value
}

test_that("each profile point is the maximum over the other rates, and the estimate is the profile's peak", {
  s <- profile_setup()
  pr <- profile(s$fit)
  expect_s3_class(pr, "profile.lna_fit")
  expect_identical(names(pr$profiles), names(coef(s$fit)))
  for (name in names(coef(s$fit))) {
    frame <- pr$profiles[[name]]
    at_estimate <- which.min(abs(log(frame$value / coef(s$fit)[[name]])))
    expect_equal(frame$value[at_estimate], coef(s$fit)[[name]], tolerance = 1e-12)
    # The fit's maximum again, to the optimiser's resolution (reltol 1e-10
    # of a log-likelihood near 390).
    expect_lt(abs(frame$deviance[at_estimate]), 1e-6)
    expect_true(all(frame$deviance[-at_estimate] > 0))
    # Deviance rises away from the estimate on both sides, and the signed
    # root increases with the held value.
    expect_true(all(diff(frame$z) > 0))
    expect_true(all(frame$converged))
    # Both sides were walked until the 99 % cut.
    expect_identical(pr$ends[[name]]$end, c("crossed", "crossed"))
    expect_true(all(frame$deviance[c(1, nrow(frame))] >= qchisq(0.99, 1)))
    # The point's other rates give its log-likelihood.
    edge <- frame[nrow(frame), ]
    rates <- unlist(edge[names(coef(s$fit))])
    expect_equal(edge$loglik, lna_loglik(s$model, s$counts, rates, system_size = 200,
                                         rtol = 1e-8, atol = 1e-8), tolerance = 1e-12)
  }
  # The outermost points against an independent minimiser. The deviance
  # there is near 7; both optimisers stop within about 1e-6 of the maximum.
  for (name in c("birth", "death")) {
    frame <- pr$profiles[[name]]
    for (row in c(1, nrow(frame)))
      expect_lt(abs(frame$loglik[row] -
                      independent_profile(s$fit, s$counts, name, frame$value[row])), 1e-5)
  }
  table <- as.data.frame(pr)
  expect_identical(nrow(table), sum(vapply(pr$profiles, nrow, 0L)))
  expect_identical(names(table), c("parameter", "value", "loglik", "deviance", "z", "converged",
                                   names(coef(s$fit))))
})

test_that("on a well-determined fit the profile limits are the Wald limits within 10 %", {
  s <- profile_setup()
  estimate <- log(coef(s$fit))
  wald <- log(confint(s$fit))
  limits <- log(confint(profile(s$fit)))
  # Half-widths on the log scale: the Lotka-Volterra likelihood of 60
  # intervals at system size 200 is close to quadratic in the log-rates, so
  # each side agrees to well within 10 % (a profile that did not re-optimise
  # the other rates would be two to three times narrower).
  expect_equal((limits - estimate) / (wald - estimate), matrix(1, 3, 2),
               tolerance = 0.1, ignore_attr = TRUE)
  expect_identical(dimnames(limits), dimnames(wald))
  # confint(method = "profile") walks its own grid to the 95 % cut; the
  # interpolated limits agree with those of the 99 % grid to well below the
  # spacing of either grid (a fifth of a standard error).
  direct <- confint(s$fit, c("death", "birth"), method = "profile")
  expect_identical(rownames(direct), c("death", "birth"))
  expect_equal(log(direct), limits[c("death", "birth"), ], tolerance = 1e-3)
  expect_identical(confint(s$fit, method = "wald"), confint(s$fit))
})

test_that("on a weakly determined fit the profile limits move from Wald's towards the flatter side", {
  s <- profile_setup()
  fit <- s$short
  level <- 0.9
  cut <- qchisq(level, 1)
  pr <- profile(fit)
  limits <- log(confint(pr, level = level))
  wald <- log(confint(fit, level = level))
  estimate <- log(coef(fit))
  cases <- list(
    # parameter, the side where the profile is flatter
    list("birth", "upper"),
    list("predation", "upper"),
    list("death", "lower"))
  for (case in cases) {
    name <- case[[1]]
    # The shape of the profile at the Wald limits, from an independent
    # minimiser: the deviance there is below the cut on the flatter side
    # (so the profile limit lies beyond Wald's) and above it on the other.
    deviance <- vapply(unname(wald[name, ]), function(at)
      2 * (fit$loglik - independent_profile(fit, s$counts[1:6, ], name, exp(at))), 0)
    flatter <- if (deviance[1] < deviance[2]) "lower" else "upper"
    expect_identical(flatter, case[[2]], info = name)
    expect_identical(deviance < cut, c(limits[name, 1] < wald[name, 1],
                                       limits[name, 2] > wald[name, 2]), info = name)
    # Wald's are symmetric on the log scale; the profile's are not, and the
    # flatter side is the further one.
    distance <- abs(limits[name, ] - estimate[[name]])
    expect_identical(if (distance[1] > distance[2]) "lower" else "upper", case[[2]],
                     info = name)
  }
  # Toward no deaths the profile levels off below the 99 % cut, so that side
  # gives no limit at that level.
  expect_identical(pr$ends$death$end, c("cap", "crossed"))
  expect_warning(high <- confint(pr, "death", level = 0.99),
                 "death does not reach the 99 % cut .* below the estimate .*'max_points' steps",
                 class = "tovi_warning_convergence")
  expect_true(is.na(high[1]) && is.finite(high[2]))
  expect_output(print(pr), "The lower side of death ends before the cut")
})

test_that("a profile that does not reach the cut gives NA limits with a warning", {
  s <- profile_setup()
  # Two steps of a tenth of a standard error cannot reach the 95 % cut.
  short <- profile(s$fit, "birth", points = 2, range = 0.2, max_points = 2)
  expect_identical(short$ends$birth$end, c("cap", "cap"))
  expect_warning(expect_warning(limits <- confint(short), "below the estimate",
                                class = "tovi_warning_convergence"),
                 "above the estimate", class = "tovi_warning_convergence")
  expect_true(all(is.na(limits)))
  # A level above the one the grid was walked to.
  pr <- profile(s$fit, "birth", level = 0.9)
  expect_warning(expect_warning(confint(pr, level = 0.999), "profile with a higher 'level'"),
                 "profile with a higher 'level'")
  expect_true(all(is.finite(confint(pr, level = 0.8))))
})

test_that("a profile above the fit's maximum warns that the fit had not converged", {
  s <- profile_setup()
  early <- suppressWarnings(lna_fit(s$model, s$counts, c(birth = 0.4, predation = 0.4,
                                                           death = 0.4),
                                    system_size = 200, control = list(maxiter = 2)))
  expect_warning(profile(early, "death", points = 2), "the fit had not converged",
                 class = "tovi_warning_convergence")
})

test_that("the joint profile peaks at the estimates and bounds the single profiles", {
  s <- profile_setup()
  pr2 <- profile(s$fit, c("birth", "death"), joint = TRUE, points = 3)
  expect_s3_class(pr2, "profile2.lna_fit")
  expect_identical(dim(pr2$deviance), c(7L, 7L))
  # At the centre of the grid the third rate is fitted again from the
  # estimates: the fit's maximum, to the optimiser's resolution.
  expect_equal(pr2$x[4], coef(s$fit)[["birth"]], tolerance = 1e-12)
  expect_equal(pr2$y[4], coef(s$fit)[["death"]], tolerance = 1e-12)
  expect_lt(abs(pr2$deviance[4, 4]), 1e-6)
  expect_identical(which.min(pr2$deviance), 4L + 3L * 7L)
  # A cell of the grid against an independent minimiser over predation.
  cell <- pr2$grid[pr2$grid$birth == pr2$x[7] & pr2$grid$death == pr2$y[6], ]
  expect_equal(nrow(cell), 1L)
  rates <- c(birth = pr2$x[7], predation = cell$predation, death = pr2$y[6])
  best <- optimize(function(p) lna_loglik(s$model, s$counts, replace(rates, "predation", p),
                                          system_size = 200, rtol = 1e-8, atol = 1e-8),
                   c(0.2, 1), maximum = TRUE, tol = 1e-10)
  expect_lt(abs(cell$loglik - best$objective), 1e-6)
  # The deviance matrix has a row per value of the first parameter.
  expect_equal(pr2$deviance[7, 6], 2 * (s$fit$loglik - cell$loglik), tolerance = 1e-12)
  # Freeing death as well can only raise the likelihood: along each row the
  # joint deviance is at least the single profile's, which the finer grid
  # of death meets to within a few hundredths.
  for (i in c(1, 7)) {
    value <- independent_profile(s$fit, s$counts, "birth", pr2$x[i])
    expect_gte(min(pr2$deviance[i, ]), 2 * (s$fit$loglik - value) - 1e-6)
  }
  expect_identical(names(as.data.frame(pr2)), c("loglik", "deviance", "converged",
                                                names(coef(s$fit))))
  expect_output(print(pr2), "birth and death on a 7 x 7 grid")
})

test_that("profiles of fits with one or two free parameters evaluate the likelihood directly", {
  s <- profile_setup()
  one <- lna_fit(s$model, s$counts, c(birth = 0.4), fixed = c(predation = 0.5, death = 0.3),
                 system_size = 200)
  two <- lna_fit(s$model, s$counts, c(birth = 0.4, death = 0.4), fixed = c(predation = 0.5),
                 system_size = 200)
  pr <- profile(one, points = 3)
  pr2 <- profile(two, joint = TRUE, points = 2)
  direct <- function(rates) lna_loglik(s$model, s$counts, rates, system_size = 200,
                                       rtol = 1e-8, atol = 1e-8)
  frame <- pr$profiles$birth
  expect_equal(frame$loglik,
               vapply(frame$value, function(b) direct(c(b, 0.5, 0.3)), 0), tolerance = 1e-12)
  corner <- pr2$grid[1, ]
  expect_equal(corner$loglik, direct(c(corner$birth, 0.5, corner$death)), tolerance = 1e-12)
  expect_identical(pr2$which, c("birth", "death"))
})

test_that("profiles are identical under sequential, multisession and cluster plans", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  s <- profile_setup()
  run <- function() list(profile(s$fit, c("death", "birth"), points = 3),
                         profile(s$fit, c(3, 1), joint = TRUE, points = 2))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- run()
  # Workers are new processes that find compiled models through the
  # environment: point them at this session's cache.
  old_env <- Sys.getenv("TOVI_CACHE_DIR", unset = NA)
  Sys.setenv(TOVI_CACHE_DIR = getOption("tovi.cache_dir"))
  on.exit(if (is.na(old_env)) Sys.unsetenv("TOVI_CACHE_DIR") else
    Sys.setenv(TOVI_CACHE_DIR = old_env), add = TRUE)
  plans <- list(multisession = function() future::plan(future::multisession, workers = 2),
                cluster = function() future::plan(future::cluster,
                                                  workers = c("localhost", "localhost")))
  for (name in names(plans)) {
    plans[[name]]()
    pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
    expect_false(any(pids == Sys.getpid()), info = name)
    expect_identical(run(), sequential, info = name)
  }
})

test_that("progress goes through progressr, and nothing is printed", {
  skip_if_not_installed("progressr")
  s <- profile_setup()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  updates <- amount <- 0L
  count <- function(condition) if (identical(condition$type, "update")) {
    updates <<- updates + 1L
    amount <<- amount + condition$amount
  }
  expect_silent(withCallingHandlers(pr <- profile(s$fit, c("birth", "death"), points = 2),
                                    progression = count))
  # A step per point; each of the four walks has a budget of max_points + 1
  # = 9 points, and what a walk that crossed early leaves is counted at its
  # end, in one more update.
  points <- sum(vapply(pr$profiles, nrow, 0L))
  expect_equal(amount, 4 * 9)
  expect_equal(updates, points + 4)
  updates <- amount <- 0L
  withCallingHandlers(profile(s$fit, c("birth", "death"), joint = TRUE, points = 2),
                      progression = count)
  expect_equal(c(updates, amount), c(25, 25))  # one per cell of the 5 x 5 grid
})

test_that("plots draw the profiles and leave the graphics settings as they were", {
  s <- profile_setup()
  pr <- profile(s$fit, c("birth", "death"), points = 3)
  pr2 <- profile(s$fit, c("birth", "death"), joint = TRUE, points = 2)
  pdf(NULL)
  on.exit(dev.off())
  before <- par("mfrow")
  expect_identical(plot(pr), pr)
  expect_identical(par("mfrow"), before)
  expect_identical(plot(pr, "death", level = 0.9, wald = FALSE), pr)
  expect_identical(plot(pr2, levels = 0.95), pr2)
  expect_error(plot(pr, "predation"), "'which' must name profiled parameters: birth, death")
  expect_error(plot(pr, wald = NA), "'wald' must be TRUE or FALSE")
  expect_error(plot(pr2, levels = 95), "'levels' must be numbers between 0 and 1")
})

test_that("bad arguments are errors that name them", {
  s <- profile_setup()
  fit <- s$fit
  cases <- list(
    list(quote(profile(fit, "gamma")), "'which' must name free parameters of the fit"),
    list(quote(profile(fit, 4)), "'which' must index the free parameters of the fit \\(1 to 3\\)"),
    list(quote(profile(fit, c("birth", "birth"))), "'which' gives birth more than once"),
    list(quote(profile(fit, joint = TRUE)), "a joint profile needs 'which' to name two"),
    list(quote(profile(fit, 1:3, joint = TRUE)), "takes two parameters in 'which', not 3"),
    list(quote(profile(fit, joint = NA)), "'joint' must be TRUE or FALSE"),
    list(quote(profile(fit, level = 1)), "'level' must be a number between 0 and 1"),
    list(quote(profile(fit, points = 0)), "'points' must be a whole number from 1"),
    list(quote(profile(fit, points = 2.5)), "'points' must be a whole number"),
    list(quote(profile(fit, range = -1)), "'range' must be a positive number"),
    list(quote(profile(fit, points = 5, max_points = 4)), "'max_points' must be a whole number from 5"),
    list(quote(profile(fit, 1:2, joint = TRUE, max_points = 10)), "'max_points' applies to single"),
    list(quote(profile(fit, step = 1)), "profile\\(\\) has no argument step"),
    list(quote(confint(fit, method = "bootstrap")),
         "'method' must be one of \"wald\", \"profile\", not \"bootstrap\""),
    list(quote(confint(fit, method = "profile", points = -1)), "'points' must be a whole number"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], class = "tovi_error_argument",
                 info = deparse(case[[1]]))
  pr <- profile(fit, "birth", points = 2)
  expect_error(confint(pr, "death"), "'parm' must name profiled parameters: birth")
  expect_error(confint(pr, level = 0), "'level' must be a number between 0 and 1")
  expect_error(confint(pr, "birth", 0.9, 1), "confint\\(\\) has no argument \\(unnamed\\)")
})
