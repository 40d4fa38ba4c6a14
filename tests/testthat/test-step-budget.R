# The step budget of the likelihood problems and the outcomes they report:
# a point is scored as it is without a budget, or fails as over budget,
# never as a value from a state the solver did not reach; the counts do not
# depend on the number of threads.

lv <- function() reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                           death = "predator -> 0")
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)

budget_problems <- function() {
  counts <- read.csv(tovi_example())
  list(counts = tovi:::prepare_likelihood(lv(), counts, "restarting", 200),
       filter = tovi:::prepare_likelihood(lv(), counts, "restarting", 200, noise = 2))
}

test_that("a point within its budget has its value, and one beyond it fails as over budget", {
  for (problem in budget_problems()) {
    account <- new.env()
    free <- tovi:::evaluate_likelihood(problem, rates, account = account)
    steps <- account$steps
    expect_identical(account$status, "ok")
    expect_gt(steps, 20)
    expect_gt(account$rhs_calls, steps)
    # Enough steps: the same value to the bit, and the same steps.
    expect_identical(tovi:::evaluate_likelihood(problem, rates, max_steps = steps + 50,
                                                account = account), free)
    expect_identical(account$steps, steps)
    # Too few: -Inf with the warning of a point that cannot be evaluated,
    # and no more steps than the budget (each piece's share is rounded up).
    warned <- expect_warning(
      value <- tovi:::evaluate_likelihood(problem, rates, max_steps = 10, account = account),
      "used up its step budget", class = "tovi_warning_evaluation")
    expect_identical(value, -Inf)
    expect_identical(account$status, "budget")
    expect_identical(warned$status, "budget")
    expect_identical(warned$istate, -1L)
    expect_lt(warned$reached, warned$asked)
    expect_lte(account$steps, 10 + length(problem$series) * 12)
  }
})

test_that("points share out their budget alike on one thread and on several", {
  problem <- budget_problems()$counts
  thetas <- rbind(rates, rates * 1.1, c(birth = 40, predation = 0.5, death = 0.3), rates * 0.9)
  account <- new.env()
  withr::local_options(tovi.threads = 1L)
  one <- tovi:::evaluate_points(problem, thetas, max_steps = 400, account = account)
  one_account <- as.list(account)
  withr::local_options(tovi.threads = 3L)
  several <- tovi:::evaluate_points(problem, thetas, max_steps = 400, account = account)
  expect_identical(several, one)
  expect_identical(as.list(account), one_account)
  # The stiff point alone is over its budget, quietly, with its reason.
  expect_identical(one_account$status, c("ok", "ok", "budget", "ok"))
  expect_identical(as.vector(one[3]), -Inf)
  expect_match(attr(one, "errors")[[3]], "at the parameters \\(40\\.0, .*used up its step budget \\(400 solver steps\\)")
  expect_identical(as.vector(one[-3]),
                   vapply(c(1L, 2L, 4L), function(i)
                     tovi:::evaluate_likelihood(problem, thetas[i, ]), 0))
})

test_that("the outcome of a point carries the facts of its failed integration", {
  problem <- budget_problems()$counts
  pointer <- tovi:::native_problem(problem)
  values <- .Call(tovi:::C_tovi_problem_loglik, pointer,
                  cbind(unname(rates), c(1e300, 0.5, 0.3)), 1L, FALSE, NULL)
  outcome <- attr(values, "outcome")
  expect_identical(outcome$status, c("ok", "solver"))
  expect_identical(outcome$istate, c(NA, -3L))
  expect_identical(outcome$t_start[2], 0)
  expect_identical(outcome$t_asked[2], 0.5)
  expect_identical(outcome$series, c(NA, 1L))
  # The solver's messages as numbers: the step size underflows at t = 0.
  expect_true(101L %in% outcome$messages[[2]]$nerr)
  expect_null(outcome$messages[[1]])
  # The console lines a native caller would see are formatted from them.
  expect_true(any(grepl("t + h = t on the next step", outcome$lines[[2]], fixed = TRUE)))
  # Strictly, as for native callers: the contract's text.
  expect_error(capture.output(.Call(tovi:::C_tovi_problem_loglik, pointer, c(1e300, 0.5, 0.3),
                                    1L, TRUE, NULL)),
               "^error istate = -3\nthe integration from t = 0 stopped at t = 0")
})

test_that("control$step_budget is checked and a fit records its steps", {
  expect_error(lna_fit(lv(), read.csv(tovi_example()), rates, system_size = 200,
                       control = list(step_budget = 0.5)),
               "control\\$step_budget must be a number of at least 1", class = "tovi_error_argument")
  fit <- lna_fit(lv(), read.csv(tovi_example()), rates, system_size = 200, multistart = 1)
  expect_gt(fit$search$good_steps, 0)
  expect_gte(fit$search$failed_steps, 0)
  expect_identical(fit$settings$step_budget, 4)
})
