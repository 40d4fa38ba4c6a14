# The user-level functions pass the entry points exactly what they need and
# shape what comes back.

lv_network <- function() {
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
}

test_that("lna_trajectory gives the entry point's moments on the count scale", {
  lv <- lv_network()
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  path <- lna_trajectory(lv, initial = c(predator = 160, prey = 150), times = c(0, 1, 2.5),
                         parameters = rates, system_size = 200, rtol = 1e-8, atol = 1e-8)
  # atol is on the count scale: the solver takes it over the system size.
  direct <- .Call("calcdens", c(0.75, 0.8), 0, c(1, 2.5), c(0, 0), c(0, 0, 0), unname(rates),
                  7L, 1e-8, 1e-8 / 200, tovi:::model_symbols(lv)$lna$address, PACKAGE = "tovi")
  expect_s3_class(path, "lna_trajectory")
  expect_identical(path$time, c(0, 1, 2.5))
  expect_identical(unname(path$mean[1, ]), c(150, 160))
  expect_identical(unname(path$covariance[, , 1]), matrix(0, 2, 2))
  for (k in 1:2) {
    expect_identical(unname(path$phi[k + 1, ]), direct[[k]]$ODE)
    expect_equal(unname(path$mean[k + 1, ]), 200 * direct[[k]]$ODE + sqrt(200) * direct[[k]]$MEAN)
    expect_identical(unname(path$covariance[, , k + 1]), 200 * direct[[k]]$VAR)
  }
  table <- as.data.frame(path)
  expect_identical(names(table), c("time", "prey", "predator", "prey_sd", "predator_sd"))
  expect_equal(table$predator_sd, sqrt(path$covariance[2, 2, ]))
  expect_output(print(path), "LNA trajectory of 2 species at 3 times, system size 200")
  # One time: the initial state alone, nothing integrated.
  expect_identical(unname(lna_trajectory(lv, c(150, 160), 4, rates)$mean), matrix(c(150, 160), 1))
})

test_that("the user-level functions print nothing unless asked", {
  lv <- lv_network()
  counts <- read.csv(tovi_example())[1:10, ]
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  expect_silent(lna_loglik(lv, counts, rates, system_size = 200))
  expect_silent(lna_trajectory(lv, c(150, 160), 0:2, rates, system_size = 200))
  expect_output(lna_loglik(lv, counts, rates, system_size = 200, trace = 1),
                "Restarting Method - Concentrations")
})

test_that("a hand-written model from compile_model() gets the same checks and results", {
  lv <- lv_network()
  hand_file <- file.path(test_path("models"), "lotka_volterra.c")
  moments <- file.path(test_path("models"), "lna_moments.h")
  # compile_model() takes a self-contained file: the fixture's header is
  # pasted in where it is included.
  file <- tempfile(fileext = ".c")
  lines <- readLines(hand_file)
  lines <- unlist(lapply(lines, function(line)
    if (grepl("#include \"lna_moments.h\"", line, fixed = TRUE)) readLines(moments) else line))
  writeLines(lines, file)
  hand <- compile_model(file, species = c("prey", "predator"),
                        parameters = c("birth", "predation", "death"),
                        orders = c(death = 1, birth = 1, predation = 2), name = "lotka_volterra")
  expect_s3_class(hand, "tovi_model")
  expect_identical(hand$orders, c(birth = 1L, predation = 2L, death = 1L))
  expect_output(print(hand), "hand-written LNA equations (lotka_volterra), 2 species",
                fixed = TRUE)
  counts <- read.csv(tovi_example())
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  # The file has no Jacobian, so its likelihood is integrated with difference
  # quotients, the network's with its analytic Jacobian: at the default
  # tolerances of 1e-6 the two agree to about 1e-7.
  expect_null(tovi:::model_symbols(hand)$jacobian)
  for (method in c("restarting", "molecules", "non-restarting")) {
    expect_equal(lna_loglik(hand, counts, rates, system_size = 200, method = method),
                 lna_loglik(lv, counts, rates, system_size = 200, method = method),
                 tolerance = 1e-6, info = method)
  }
  expect_error(lna_loglik(hand, counts[, c("time", "prey")], rates),
               "species predator is not observed")

  broken <- tempfile(fileext = ".c")
  writeLines("void broken(int* neq) { this is not C }", broken)
  expect_refused(list(
    refused("argument", "file", compile_model(file.path(tempdir(), "no-such-model.c"), "A", "k"),
            "must be the path of an existing C source file"),
    refused("argument", "species", compile_model(file, parameters = "k"),
            "'species' must name the model's species"),
    refused("argument", "parameters", compile_model(file, species = "A"), "'parameters' must name"),
    refused("argument", "species", compile_model(file, species = c("A", "A"), parameters = "k"),
            "names A twice"),
    refused("argument", "species", compile_model(file, species = "A", parameters = "A"), "share A"),
    refused("argument", "orders", compile_model(file, "A", "k", orders = c(k = 1.5)), "whole numbers"),
    refused("argument", "name", compile_model(file, "A", "k", name = "not a name"),
            "'name' must be the name of the derivative function, a C identifier"),
    refused("model", NULL, compile_model(file, c("prey", "predator"), c("birth", "predation", "death"),
                                         name = "other"), "defines no function 'other'"),
    refused("model", NULL, compile_model(broken, "A", "k"),
            "compiling the model failed; the compiler said:")
  ))
})
