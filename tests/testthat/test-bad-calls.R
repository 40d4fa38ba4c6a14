# A table of bad calls of the .Call entry points, each in a child R process
# of its own, so that a call that kills R is counted as a crash and one that
# never returns as a hang. Every case says what must happen: "error" (the
# call is refused or fails, with a message matching `check`) or "value" (it
# must succeed, and `check`, an expression of `value`, must be TRUE). After
# the case the same process makes a good call, which must work.

bad_call_setup <- function() {
  paste(child_model_setup(c("lotka_volterra", "blow_up", "partial_writer")), r"(
calcdens <- function(state = c(1, 0.5), start = 0, times = c(0.5, 1), means = c(0, 0),
                     covariance = c(0, 0, 0), parameters = c(1, 1, 1), neq = 7L,
                     rtol = 1e-6, atol = 1e-8, model = model_lotka_volterra)
  .Call(tovi:::C_calcdens, state, start, times, means, covariance, parameters, neq,
        rtol, atol, model)
blow <- function(times = c(0.5, 0.9, 2, 3), k = 1)
  calcdens(1, 0, times, 0, 0, k, 3L, 1e-6, 1e-6, model_blow_up)
partial <- function() calcdens(1, 0, c(0.5, 1), 0.25, 0.5, 2, 3L, 1e-8, 1e-8, model_partial_writer)
lv_data <- as.vector(rbind(c(0, 1, 2), c(10, 12, 9), c(5, 6, 7)))
blow_data <- c(0, 1, 0.5, 2, 0.9, 10, 2, 5, 3, 6)
calclik <- function(model = model_lotka_volterra, npar = 3L, neq = 7L, system_size = 10L,
                    rtol = 1e-6, atol = 1e-8, data = lv_data, nrows = 3L, stride = 3L,
                    orders = c(1L, 2L, 1L), parameters = c(1, 0.1, 1), method = 1L)
  .Call(tovi:::C_calclik, model, npar, neq, system_size, rtol, atol, data, nrows, stride,
        orders, parameters, method)
blow_lik <- function(method) calclik(model_blow_up, 1L, 3L, 1L, 1e-6, 1e-6, blow_data, 5L, 2L,
                                     1L, 1, method)
runmodel <- function(model = model_lotka_volterra, maxiter = 5L, tol = 1e-3, orders = c(1L, 2L, 1L),
                     method = 1L, system_size = 10L, rtol = 1e-6, atol = 1e-8, npar = 3L)
  .Call(tovi:::C_runmodel, model, npar, 7L, maxiter, system_size, tol, 0.01, rtol, atol,
        lv_data, 3L, 3L, orders, c(1, 0.1, 1), 0L, method, 0L)
info <- getLoadedDLLs()[["tovi"]][["info"]]
handle <- getLoadedDLLs()[["tovi"]][["handle"]]
lsoda_address <- getNativeSymbolInfo("lsoda_", PACKAGE = "tovi")$address
# A fresh copy of a symbol's address, stripped of its class.
plain_pointer <- getNativeSymbolInfo("lotka_volterra")$address
attr(plain_pointer, "class") <- NULL
quiet <- function(expr) { utils::capture.output(value <- expr); value }
)")
}

bad_call_cases <- function() {
  cases <- read.table(header = TRUE, sep = "|", strip.white = TRUE, quote = "", comment.char = "",
                      stringsAsFactors = FALSE, text = r"(
class  | code | expect | check
crash  | calcdens(model = info) | error | 'model' must be the address of a compiled derivative function.*class "DLLInfoReference"
crash  | calcdens(model = handle) | error | class "DLLHandle"
crash  | calcdens(model = lsoda_address) | error | routine of the tovi library itself
crash  | calcdens(model = plain_pointer) | error | external pointer with no class
crash  | quiet(calclik(model = info)) | error | ^calclik: 'model' must be the address
crash  | quiet(calclik(model = lsoda_address)) | error | ^calclik: 'model' is the address of a routine of the tovi library
crash  | quiet(runmodel(model = handle)) | error | ^runmodel: 'model' must be the address
crash  | .Call(tovi:::C_calcdens, c(0.75, 0.8)) | error | Incorrect number of arguments \(1\), expecting 10
crash  | .Call("calcdens", c(0.75, 0.8), PACKAGE = "tovi") | error | Incorrect number of arguments \(1\), expecting 10
crash  | .Call(tovi:::C_calclik, model_lotka_volterra, 3L, 7L, 10L, 1e-6) | error | Incorrect number of arguments \(5\), expecting 12
crash  | .Call(tovi:::C_runmodel) | error | Incorrect number of arguments \(0\), expecting 17
hang   | calcdens(times = c(0.5, Inf)) | error | 'times' must be finite \(element 2 is inf\)
hang   | calcdens(start = -Inf) | error | 'start' must be a finite number
hang   | calcdens(times = 1e12) | error | ^error istate = -1\nthe integration from t = 0 stopped at t = [0-9.e+]+ and did not reach t = 1e\+12
hang   | quiet(calclik(rtol = 0, atol = 0)) | error | ^error istate = -3
wrong  | blow() | error | ^error istate = -3\nthe integration from t = 0.9 stopped at t = 0.99999[0-9]* and did not reach t = 2$
wrong  | blow(k = 1e300) | error | ^error istate = -3\nthe integration from t = 0 stopped at t = 0 and did not reach t = 0.5$
wrong  | quiet(blow_lik(1L)) | error | ^error istate = -3\nthe integration from t = 0.9 stopped at t = 0.99999[0-9]* and did not reach t = 2$
wrong  | quiet(blow_lik(4L)) | error | ^error istate = -3\nthe integration from t = 0.9 stopped at t = 0.99999[0-9]* and did not reach t = 2$
wrong  | quiet(blow_lik(3L)) | error | ^error istate = -3
wrong  | quiet(blow_lik(0L)) | error | ^error istate = -3
wrong  | lapply(1:8, function(i) calcdens(start = 1, times = c(1, 1, 1, 1, 1, 1))) | value | length(unique(value)) == 1 && all(vapply(value[[1]], function(e) identical(e$ODE, c(1, 0.5)), NA))
wrong  | vapply(1:8, function(i) tryCatch(calcdens(start = 1e6, times = 1e6 + 1e-10), error = conditionMessage), "") | value | length(unique(value)) == 1 && grepl("^error istate = -3", value[1])
wrong  | vapply(1:8, function(i) tryCatch(calcdens(rtol = -1), error = conditionMessage), "") | value | length(unique(value)) == 1 && grepl("'rtol' is -1", value[1])
wrong  | { a <- partial(); calcdens(); quiet(calclik()); b <- partial(); list(a, b) } | value | identical(value[[1]], value[[2]]) && value[[1]][[2]]$VAR[1, 1] == 0.5 && value[[1]][[2]]$MEAN == 0.25
refuse | calcdens(start = c(0, 1)) | error | ^calcdens: 'start' must be a single value, not a vector of length 2
refuse | calcdens(rtol = c(1e-6, 1e-6)) | error | 'rtol' must be a single value
refuse | calcdens(neq = c(7L, 7L)) | error | 'neq' must be a single value
refuse | quiet(calclik(npar = c(3L, 3L))) | error | 'npar' must be a single value
refuse | quiet(runmodel(maxiter = c(5L, 5L))) | error | 'maxiter' must be a single value
refuse | quiet(runmodel(tol = c(0.1, 0.1))) | error | 'tol' must be a single value
refuse | quiet(calclik(orders = c(1L, NA, 1L))) | error | 'orders' must not contain NA \(element 2 is\)
refuse | quiet(runmodel(orders = c(1L, .Machine$integer.max, 1L), method = 0L)) | error | 'orders' element 2 is 2147483647, but with system_size 10 the shift
refuse | quiet(runmodel(orders = c(1L, -.Machine$integer.max, 1L), method = 0L, system_size = 1L)) | error | 'orders' element 2 is -2147483647
refuse | calcdens(rtol = 1e300) | error | 'rtol' is 1e\+300; a solver tolerance must be a number between 0 and 1
refuse | calcdens(atol = Inf) | error | 'atol' is inf
refuse | quiet(calclik(atol = -1e-8)) | error | 'atol' is -1e-08
refuse | quiet(runmodel(rtol = 2)) | error | 'rtol' is 2
refuse | quiet(calclik(rtol = NaN)) | error | 'rtol' must not be NA or NaN
refuse | calcdens(state = rep(1, 302), means = rep(0, 302), covariance = rep(0, 302 * 303 / 2), neq = 46357L) | error | 'state': 302 species need 46357 LNA equations and 17.2 GB of solver work; the solver's work arrays hold at most 301 species
refuse | quiet(calclik(stride = .Machine$integer.max, neq = 7L)) | error | 'stride': 2147483646 species need
refuse | quiet(calclik(nrows = .Machine$integer.max)) | error | 'data' has 9 values but nrows x stride needs 6442450941
refuse | quiet(runmodel(npar = 0L)) | error | 'npar' must be at least 1
accept | quiet(calclik(method = 7L)) | value | identical(value, 0)
accept | quiet(calclik(method = 2L)) | value | identical(value, 0)
accept | calcdens(times = numeric(0)) | value | identical(value, list())
accept | quiet(runmodel(maxiter = -1L, tol = 0.5)) | value | is.list(value) && all(is.finite(value$ES))
)")
  cases
}

# Runs a table of cases (class, code, expect, check) in child processes and
# expects each to end as it says, with the session going on after it.
expect_table_outcomes <- function(cases, setup, after, label) {
  runs <- run_children(cases$code, setup = setup, after = after, timeout = 60)
  expected_error <- cases$expect == "error"
  # Whether the message or the value is the one the case asks for (only
  # where the outcome is).
  matched <- vapply(seq_len(nrow(cases)), function(k) {
    if (runs$outcome[k] != cases$expect[k]) return(FALSE)
    if (cases$expect[k] == "error") return(grepl(cases$check[k], runs$message[k]))
    isTRUE(tryCatch(eval(parse(text = cases$check[k]), list(value = runs$value[[k]])),
                    error = function(e) FALSE))
  }, NA)
  counts <- c(
    crashes = sum(runs$outcome == "crash"),
    hangs = sum(runs$outcome == "hang"),
    accepted_but_must_be_refused = sum(expected_error & runs$outcome == "value"),
    refused_but_must_be_accepted = sum(!expected_error & runs$outcome == "error"),
    wrong_message_or_value = sum(runs$outcome == cases$expect & !matched),
    sessions_broken = sum(runs$outcome %in% c("value", "error") & !runs$goes_on)
  )
  per_class <- table(cases$class)
  cat(sprintf("\n%s: %d cases (%s): %s\n", label, nrow(cases),
              paste(names(per_class), per_class, sep = " ", collapse = ", "),
              paste(names(counts), counts, sep = " = ", collapse = ", ")))
  for (k in seq_len(nrow(cases))) {
    ok <- runs$outcome[k] == cases$expect[k] && matched[k] && runs$goes_on[k]
    expect_true(ok, info = sprintf("[%s] %s -> %s: %s", cases$class[k], cases$code[k],
                                   runs$outcome[k], runs$message[k]))
  }
  expect_identical(unname(counts), rep(0L, length(counts)))
}

test_that("bad calls neither crash nor hang nor pass where they must be refused", {
  skip_on_os("windows")
  expect_table_outcomes(bad_call_cases(), bad_call_setup(),
                        after = "stopifnot(length(calcdens()) == 2)", label = "bad-call table")
})

# Bad calls of the user-level functions. `classed()` puts the class of the
# error and the argument it names before its message ("[class:arg]"), so
# that `check` sees all three.
user_call_setup <- function() {
  sprintf(r"(
options(tovi.cache_dir = %s)
classed <- function(expr) tryCatch(expr, error = function(e)
  stop(sprintf("[%%s%%s] %%s", class(e)[1], if (is.null(e$arg)) "" else paste0(":", e$arg),
               conditionMessage(e)), call. = FALSE))
lv <- reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
                death = "predator -> 0")
counts <- read.csv(tovi_example())
rates <- c(birth = 0.5, predation = 0.5, death = 0.3)
loglik <- function(data) lna_loglik(lv, data, rates, system_size = 200)
law <- function(rate) reactions(reaction("A -> 0", rate = rate))
# B is made at a law of A that is NaN once A falls below 20 (at t = 3.22).
late_nan <- reactions(decay = 'A -> 0', reaction('0 -> B', rate = 'sqrt(A - 20)'))
chain <- function(n) do.call(reactions, as.list(stats::setNames(
  sprintf("S%%d -> S%%d", seq_len(n - 1L), seq_len(n - 1L) + 1L), paste0("k", seq_len(n - 1L)))))
# The native check of an LNA state of n species, which reactions() must
# match.
native_refusal <- function(n) tryCatch(
  .Call(tovi:::C_calcdens, rep(1, n), 0, 1, rep(0, n), rep(0, n * (n + 1) / 2), rates,
        as.integer(n * (n + 5) / 2), 1e-6, 1e-6, tovi:::model_symbols(lv)$lna$address),
  error = conditionMessage)
timed <- function(expr) { start <- proc.time()[["elapsed"]]; tryCatch(expr, error = function(e) NULL)
  proc.time()[["elapsed"]] - start }
)", deparse1(getOption("tovi.cache_dir")))
}

user_call_cases <- function() {
  read.table(header = TRUE, sep = "|", strip.white = TRUE, quote = "", comment.char = "",
             stringsAsFactors = FALSE, text = r"---(
class  | code | expect | check
wrong  | classed(law("k * A / 0")) | error | ^\[tovi_error_model\] in reaction 1 "A -> 0": the rate law divides by zero in k \* A/0$
wrong  | classed(law("k / (2 - 2)")) | error | ^\[tovi_error_model\] in reaction 1 "A -> 0": the rate law divides by zero in k/\(2 - 2\)$
wrong  | classed(law("k * A / 0L")) | error | divides by zero in k \* A/0L
wrong  | classed(law("k * log(0) * A")) | error | ^\[tovi_error_model\] .*the rate law holds log\(0\), which is -Inf, not a finite number$
wrong  | classed(law("k * A^(0^-1)")) | error | holds 0\^-1, which is Inf
wrong  | classed(law("k * sqrt(1 - 2)")) | error | holds sqrt\(1 - 2\), which is NaN
wrong  | classed(law("k * A / (0 * A)")) | error | ^\[tovi_error_model\] in reaction 1 "A -> 0": the rate law divides by zero in k \* A/\(0 \* A\)$
wrong  | classed(law("k * A / (2 * (A - A) / A * 0)")) | error | ^\[tovi_error_model\] .*the rate law divides by zero in
wrong  | classed(lna_trajectory(law("-k * A"), c(A = 100), 0:3, c(k = 0.5))) | error | ^\[tovi_error_rate_law\] the rate of reaction reaction1 is -50 at t = 0 in the LNA; a rate must be finite and non-negative
wrong  | classed(lna_loglik(law("-k * A"), data.frame(time = 0:2, A = c(100, 60, 36)), c(k = 0.5))) | error | ^\[tovi_error_rate_law\] the rate of reaction reaction1 is -50
wrong  | classed(lna_trajectory(late_nan, c(A = 100, B = 0), 0:4, c(decay = 0.5))) | error | ^\[tovi_error_rate_law\] the rate of reaction reaction2 is NaN at t = 3\.2
wrong  | classed(simulate(late_nan, 1, times = 0:4, parameters = c(decay = 0.5), initial = c(A = 100, B = 0), method = "lna", seed = 1)) | error | ^\[tovi_error_rate_law\] the rate of reaction reaction2 is NaN at t = [0-9.]+ in the LNA
accept | law("k * A / (1 + 0 * A)")$parameters | value | identical(value, "k")
accept | law("k * A / (2 - 1)")$parameters | value | identical(value, "k")
accept | law("k * A / (km + A)")$parameters | value | identical(value, c("k", "km"))
hang   | classed(chain(303)) | error | ^\[tovi_error_model\] the network has 303 species, 302 of them integrated by the LNA after the reduction by its 1 conservation law; the solver integrates the LNA of at most 301 species$
hang   | timed(chain(400)) | value | value < 5
hang   | native_refusal(tovi:::solver_species_limit() + 1L) | value | grepl(sprintf("work arrays hold at most %d species", tovi:::solver_species_limit()), value)
refuse | classed(compile_model(tempdir(), "A", "k")) | error | ^\[tovi_error_argument:file\] 'file' is the folder '.*', not a C source file$
refuse | classed(loglik(setNames(counts, c("time", "prey", "Predator")))) | error | ^\[tovi_error_data:data\] 'data' has column Predator, which is not observed \(prey\); did you mean 'predator'\?$
refuse | classed(loglik(transform(counts, prey = I(cbind(prey, prey))))) | error | ^\[tovi_error_data:data\] column 'prey' of 'data' is a matrix of 2 columns
refuse | classed(loglik(transform(counts, prey = as.character(prey)))) | error | ^\[tovi_error_data:data\] column 'prey' of 'data' must be numeric, not character$
refuse | classed(simulate(lv, times = 0:1, parameters = rates, initial = c(prey = 1, predator = 1), method = "exact")) | error | ^\[tovi_error_argument:method\] 'method' must be one of "gillespie", "lna", not "exact"$
refuse | classed(lna_loglik(lv, counts, rates, method = "exact")) | error | ^\[tovi_error_argument:method\] 'method' must be one of "restarting", "non-restarting", "molecules", "by-interval", not "exact"$
refuse | classed(lna_fit(lv, counts, rates, optimiser = c("nm", "bfgs"))) | error | ^\[tovi_error_argument:optimiser\] 'optimiser' must be one of "bfgs", "simplex", not c\("nm", "bfgs"\)$
accept | lna_fit(lv, counts, rates, system_size = 200, optimiser = "simp", multistart = 1, control = list(maxiter = 5))$optimiser | value | identical(value, "simplex")
refuse | classed(lna_trajectory(lv, c(prey = 150, predator = 160), 0:2, rates, rtol = 2)) | error | ^\[tovi_error_argument:rtol\] 'rtol' must be a number above 0 and at most 1$
refuse | classed(simulate(lv, times = c(0, 50), parameters = rates, initial = c(prey = 100, predator = 100), system_size = 100, max_events = 10)) | error | ^\[tovi_error_evaluation\] simulate: series 1 reached max_events = 10 events
refuse | classed(lna_fit(lv, counts, rates, fixed = rates)) | error | ^\[tovi_error_argument:fixed\] 'fixed' holds every parameter
wrong  | tryCatch(loglik(data.frame(time = 0:2, prey = c(0, 3, 2), predator = c(0, 0, 1))), tovi_error = function(e) "error", tovi_warning_evaluation = function(w) "evaluation") | value | identical(value, "evaluation")
wrong  | tryCatch(loglik(transform(counts, time = time + 1e12)), tovi_warning_solver = function(w) c(class(w)[1:2], w$arg)) | value | identical(value, c("tovi_warning_solver", "tovi_warning", "data"))
refuse | classed(tovi_example("missing.csv")) | error | ^\[tovi_error_argument:name\] 'name' must be one of "lotka_volterra.csv", "gene_expression.xml", not "missing.csv"$
)---")
}

test_that("bad calls of the user-level functions are refused with a class and a clear message", {
  skip_on_os("windows")
  # The Lotka-Volterra model is compiled here, so the children find it.
  reactions(birth = "prey -> 2 prey", predation = "prey + predator -> 2 predator",
            death = "predator -> 0")
  expect_table_outcomes(user_call_cases(), user_call_setup(),
                        after = "stopifnot(is.finite(loglik(counts)))",
                        label = "user-level bad-call table")
})
