# A network whose first non-stiff step cannot converge: A + B -> C at rate
# 1e9 from A = 10 (concentration) and no B, beside a slow supply of B and a
# slow decay of C. The derivative is small at the start, the binding's
# Jacobian entry 1e10, so functional iteration fails at every step size the
# start may take; the integrations start again in BDF and say so. The
# tolerance atol = 1e-4 in counts is 1e-6 on the concentrations at system
# size 100, where the first step is large enough to fail.
binding_network <- function() {
  reactions(binding = "A + B -> C", supply = "0 -> B", decay = "C -> 0")
}
binding_rates <- c(binding = 1e9, supply = 1, decay = 0.1)

test_that("an LNA trajectory of a network with a fast binding restarts stiff and is right", {
  net <- binding_network()
  times <- c(0, 0.5, 1, 2)
  expect_warning(
    traj <- lna_trajectory(net, initial = c(A = 1000, B = 0, C = 0), times = times,
                           parameters = binding_rates, system_size = 100, atol = 1e-4),
    class = "tovi_solver_warning",
    regexp = "non-stiff start at t = 0 did not converge .*restarted there with the stiff method")
  # Every B is bound as soon as it arrives, so with system size 100 the
  # supply's Poisson count of rate 100 is all there is: A = 1000 - N has
  # mean 1000 - 100 t and variance 100 t, and C, an immigration-death
  # process fed by it, has mean 1000 (1 - exp(-0.1 t)) and a Poisson
  # variance equal to its mean. The quasi-steady B (about 1e-8 molecules)
  # moves these by far less than the solver's tolerance; a restart from a
  # wrong state or a start that skipped the binding would miss by whole
  # molecules.
  mean_a <- 1000 - 100 * times
  mean_c <- 1000 * (1 - exp(-0.1 * times))
  expect_equal(unname(traj$mean[, "A"]), mean_a, tolerance = 1e-5)
  expect_equal(unname(traj$mean[, "C"]), mean_c, tolerance = 1e-5)
  expect_lt(max(abs(traj$mean[, "B"])), 1e-6)
  later <- 2:4  # after the start, where both are 0
  expect_equal(unname(traj$covariance["A", "A", later]), 100 * times[later], tolerance = 1e-5)
  expect_equal(unname(traj$covariance["C", "C", later]), mean_c[later], tolerance = 1e-5)
})

test_that("the log-likelihood of such a network is a number, and notes the restart", {
  net <- binding_network()
  counts <- data.frame(time = 0:4, A = c(1000, 905, 790, 712, 590), B = 0,
                       C = c(0, 90, 190, 260, 350))
  expect_warning(
    value <- lna_loglik(net, counts, binding_rates, system_size = 100, atol = 1e-4),
    class = "tovi_solver_warning", regexp = "restarted there with the stiff method")
  expect_true(is.finite(value))
})
