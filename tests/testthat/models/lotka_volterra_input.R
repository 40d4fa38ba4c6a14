# The Lotka-Volterra network of the bundled example, as it is and with its
# birth rate multiplied by an input u, for the tests of inputs and the
# benchmark of their cost.
lotka_volterra_network <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}

lotka_volterra_input_network <- function() {
  reactions(reaction("prey -> 2 prey", rate = "birth * u * prey"),
            predation = "prey + predator -> 2 predator", death = "predator -> 0",
            inputs = "u")
}
