# Models built by reactions() carry their analytic Jacobian, and their
# likelihoods are integrated in the block structure of the LNA system (and,
# for small systems, many intervals stacked into one solver run). The
# values must be those of calclik on a hand-written derivative of the same
# network, which runs the dense path.
#
# Tolerance: at rtol = atol = 1e-8 the moments of every interval carry
# errors of about 1e-8 relative, so two correct integrations of 30 to 60
# intervals differ by well under 1e-6 in the log-likelihood; a state that
# is advanced over the wrong interval, or mixed with another interval's,
# moves it by far more than that.

quiet_calclik <- function(...) {
  utils::capture.output(value <- calclik(...))
  value
}

structured_cases <- function() {
  lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                  death = "predator -> 0")
  feedback <- reactions(k1 = "0 -> A", k2 = "A -> B", k3 = "B -> C", k4 = "C -> 0",
                        k5 = "A + C -> C")
  feedback_rates <- c(k1 = 20, k2 = 1.5, k3 = 0.8, k4 = 0.5, k5 = 0.02)
  chain <- stiff_chain_network(16)
  list(
    lotka_volterra = list(
      model = lv, hand = "lotka_volterra", omega = 200L, rates = c(0.5, 0.5, 0.3),
      orders = c(1L, 2L, 1L), data = read.csv(tovi_example("lotka_volterra.csv"))),
    feedback_chain = list(
      model = feedback, hand = "feedback_chain", omega = 50L, rates = feedback_rates,
      orders = c(0L, 1L, 1L, 1L, 2L),
      data = simulate(feedback, seed = 3, times = seq(0, 20, by = 0.5),
                      parameters = feedback_rates, initial = c(A = 200, B = 100, C = 100),
                      system_size = 50, method = "lna", counts = TRUE)),
    stiff_chain_16 = list(
      model = chain, hand = "stiff_chain", omega = 100L, rates = stiff_chain_parameters,
      orders = c(0L, 1L, 1L, 1L, 2L),
      data = simulate(chain, seed = 11, times = 0:30, parameters = stiff_chain_parameters,
                      initial = stats::setNames(rep(50, 16), chain$species),
                      system_size = 100, method = "lna", counts = TRUE))
  )
}

test_that("the structured path equals calclik on hand-written derivatives", {
  methods <- c(molecules = 0L, restarting = 1L, `by-interval` = 3L, `non-restarting` = 4L)
  for (name in names(structured_cases())) {
    case <- structured_cases()[[name]]
    expect_false(is.null(tovi:::model_symbols(case$model)$jacobian))
    observations <- as.matrix(case$data[c("time", case$model$species)])
    for (method in names(methods)) {
      # The stiff chain under the non-restarting methods is slow on the
      # dense path and adds nothing the restarting ones do not show.
      if (name == "stiff_chain_16" && methods[[method]] >= 3L) next
      params <- unname(case$rates)
      if (method == "molecules") params <- params * case$omega^(1 - case$orders)
      reference <- quiet_calclik(case$hand, observations, params, methods[[method]],
                                 system_size = case$omega, rtol = 1e-8, atol = 1e-8,
                                 orders = case$orders)
      value <- lna_loglik(case$model, case$data, case$rates, method = method,
                          system_size = case$omega, rtol = 1e-8, atol = 1e-8)
      expect_true(is.finite(reference), info = paste(name, method))
      expect_lt(abs(value - reference) / abs(reference), 1e-6, label = paste(name, method))
    }
  }
})

test_that("intervals of unequal length and series of their own are integrated apart", {
  # Irregular times put intervals of different lengths next to each other,
  # and two series with different times share a native problem: a state
  # advanced over its neighbour's interval would move the value.
  case <- structured_cases()$lotka_volterra
  data <- case$data[c(1:10, 12, 15, 16, 17, 25, 26, 40), ]
  two <- rbind(cbind(series = 1, data), cbind(series = 2, case$data[30:61, ]))
  for (d in list(data, two)) {
    parts <- split(d, if (is.null(d$series)) 1 else d$series)
    reference <- sum(vapply(parts, function(p)
      quiet_calclik(case$hand, as.matrix(p[c("time", "prey", "predator")]), case$rates, 1L,
                    system_size = case$omega, rtol = 1e-8, atol = 1e-8), 0))
    value <- lna_loglik(case$model, d, case$rates, system_size = case$omega, rtol = 1e-8,
                        atol = 1e-8)
    expect_lt(abs(value - reference) / abs(reference), 1e-6)
  }
})
