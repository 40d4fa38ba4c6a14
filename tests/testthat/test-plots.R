# Plots of fits, simulations and trajectories, drawn to files and to the
# null device.

# Draws with draw() on a pdf file and returns the file's size; the device
# is closed however draw() ends.
pdf_size <- function(draw) {
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  tryCatch(draw(), finally = grDevices::dev.off())
  file.size(file)
}

test_that("plot() of a fit draws either view and both for every shape of data", {
  fits <- shape_fits()
  views <- list("one-step", "trajectory", c("one-step", "trajectory"))
  size <- pdf_size(function() {
    for (name in names(fits)) for (view in views)
      expect_identical(plot(fits[[name]], type = view), fits[[name]], info = name)
  })
  expect_gt(size, 10000)

  # The bands follow `level`: the panel of a wider band spans more.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  span <- function(level) {
    plot(fits$infected, level = level, type = "trajectory")
    diff(graphics::par("usr")[3:4])
  }
  expect_gt(span(0.99), 1.2 * span(0.5))

  expect_error(plot(fits$infected, level = 1.5), "'level' must be", class = "tovi_error_argument")
  expect_error(plot(fits$infected, type = "bands"), "'type' must be",
               class = "tovi_error_argument")
  expect_error(plot(fits$infected, type = c("trajectory", "trajectory")),
               class = "tovi_error_argument")
})

test_that("simulations are data frames that plot their paths", {
  lv <- lv_network()
  rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
  paths <- simulate(lv, nsim = 3, seed = 2, times = seq(0, 10, by = 0.5), parameters = rates,
                    initial = c(prey = 150, predator = 160), system_size = 200)
  expect_s3_class(paths, c("tovi_simulation", "data.frame"), exact = TRUE)
  plain <- as.data.frame(paths)
  expect_identical(class(plain), "data.frame")
  expect_identical(capture.output(print(paths)), capture.output(print(plain)))
  expect_identical(lna_loglik(lv, paths, rates, system_size = 200),
                   lna_loglik(lv, plain, rates, system_size = 200))
  expect_gt(pdf_size(function() expect_identical(plot(paths), paths)), 5000)
  expect_gt(pdf_size(function() plot(paths[paths$series == 1, c("time", "prey")])), 3000)
  expect_error(plot(paths[c("series", "time")]), "one numeric column per species",
               class = "tovi_error_argument")
  expect_error(plot(paths[c("series", "prey")]), "'time' column", class = "tovi_error_argument")
})

test_that("trajectories plot their means and bands", {
  path <- lna_trajectory(lv_network(), initial = c(prey = 150, predator = 160),
                         times = seq(0, 10, by = 0.1), system_size = 200,
                         parameters = c(birth = 0.5, predation = 0.5, death = 0.3))
  expect_gt(pdf_size(function() expect_identical(plot(path), path)), 5000)
  expect_error(plot(path, level = 0), class = "tovi_error_argument")
})
