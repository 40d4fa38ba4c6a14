# Bad arguments to the .Call entry points end the call with an R error that
# names the argument; the session goes on and nothing outside an R vector is read.

calcdens_good_args <- function(model) {
  list(state = c(1, 0.5), start = 0, times = c(0.5, 1), means = c(0, 0),
       covariance = c(0, 0, 0), parameters = c(1, 1, 1), neq = 7L,
       rtol = 1e-6, atol = 1e-8, model = model)
}

calclik_good_args <- function(model) {
  data <- rbind(time = c(0, 1, 2), prey = c(10, 12, 9), predator = c(5, 6, 7))
  list(model = model, npar = 3L, neq = 7L, system_size = 10L, rtol = 1e-6,
       atol = 1e-8, data = as.vector(data), nrows = 3L, stride = 3L,
       orders = c(1L, 2L, 1L), parameters = c(1, 0.1, 1), method = 1L)
}

call_entry <- function(entry, args) {
  do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "tovi")))
}

with_change <- function(args, change) {
  for (name in names(change)) args[name] <- list(change[[name]])
  args
}

test_that("calcdens rejects every kind of bad argument with a message naming it", {
  model <- test_model("lotka_volterra")
  null_model <- new("externalptr")
  cases <- list(
    list(list(state = 1:2), "'state' must be a double vector, not an integer vector"),
    list(list(state = numeric(0)), "'state' has 0 values but the initial macroscopic state needs 1"),
    list(list(state = "a"), "'state' must be a double vector, not a character vector"),
    list(list(start = 0L), "'start' must be a number"),
    list(list(start = NA_real_), "'start' must not be NA"),
    list(list(start = numeric(0)), "'start' must be a number, not an empty vector"),
    list(list(times = c(1, NA)), "'times' must not contain NA or NaN \\(element 2"),
    list(list(times = list(1)), "'times' must be a double vector, not a list"),
    list(list(means = 0), "'means' has 1 value but one fluctuation mean per species needs 2"),
    list(list(covariance = c(0, 0)), "'covariance' has 2 values but the covariance triangle n\\(n\\+1\\)/2 needs 3"),
    list(list(parameters = NULL), "'parameters' must be a double vector, not NULL"),
    list(list(neq = 7), "'neq' must be an integer, not a double vector"),
    list(list(neq = 6L), "'neq' is 6 but 2 species \\(the length of 'state'\\) need n\\(n\\+5\\)/2 = 7"),
    list(list(neq = NA_integer_), "'neq' must not be NA"),
    list(list(rtol = "1e-6"), "'rtol' must be a number"),
    list(list(atol = NaN), "'atol' must not be NA or NaN"),
    list(list(model = 1), "'model' must be an external pointer"),
    list(list(model = null_model), "'model' is a null pointer")
  )
  for (case in cases) {
    args <- with_change(calcdens_good_args(model), case[[1]])
    expect_error(call_entry("calcdens", args), paste0("^calcdens: ", case[[2]]),
                 info = names(case[[1]]))
  }
  # The session is intact: a good call still works.
  res <- call_entry("calcdens", calcdens_good_args(model))
  expect_length(res, 2)
})

test_that("calclik rejects every kind of bad argument with a message naming it", {
  model <- test_model("lotka_volterra")
  cases <- list(
    list(list(model = NULL), "'model' must be an external pointer to a compiled derivative function"),
    list(list(model = new("externalptr")), "'model' is a null pointer"),
    list(list(npar = 3), "'npar' must be an integer, not a double vector"),
    list(list(npar = -1L), "'npar' must be at least 0, not -1"),
    list(list(neq = 12L), "'neq' is 12 but 2 species \\(stride 3\\) need n\\(n\\+5\\)/2 = 7"),
    list(list(system_size = 0L), "'system_size' must be at least 1, not 0"),
    list(list(system_size = 10), "'system_size' must be an integer"),
    list(list(rtol = 1L), "'rtol' must be a number"),
    list(list(atol = NA_real_), "'atol' must not be NA or NaN"),
    list(list(data = 1:9), "'data' must be a double vector, not an integer vector"),
    list(list(data = as.numeric(1:8)), "'data' has 8 values but nrows x stride needs 9"),
    list(list(nrows = 4L), "'data' has 9 values but nrows x stride needs 12"),
    list(list(nrows = -1L), "'nrows' must be at least 0, not -1"),
    list(list(nrows = .Machine$integer.max), "'data' has 9 values but nrows x stride needs"),
    list(list(stride = 1L), "'stride' must be at least 2 \\(a time and one species\\), not 1"),
    list(list(stride = 4L, neq = 12L), "'data' has 9 values but nrows x stride needs 12"),
    list(list(orders = c(1, 2, 1)), "'orders' must be an integer vector, not a double vector"),
    list(list(orders = 1:2), "'orders' has 2 values but npar needs 3"),
    list(list(parameters = c(1, 2)), "'parameters' has 2 values but npar needs 3"),
    list(list(parameters = 1:3), "'parameters' must be a double vector, not an integer vector"),
    list(list(method = 1), "'method' must be an integer, not a double vector"),
    list(list(method = integer(0)), "'method' must be an integer, not an empty vector")
  )
  for (case in cases) {
    args <- with_change(calclik_good_args(model), case[[1]])
    expect_error(call_entry("calclik", args), paste0("^calclik: ", case[[2]]),
                 info = names(case[[1]]))
  }
  out <- capture.output(value <- call_entry("calclik", calclik_good_args(model)))
  expect_true(is.finite(value))
  expect_identical(out, "Restarting Method - Concentrations")
})
