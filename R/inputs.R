# Inputs: functions of time given as data, which rate laws read by name
# (declared by reactions(inputs = )). Here the user's table is checked and
# cut into the pieces the library reads (src/lna/input_pieces.h): the
# rows' times are the breakpoints, and within a piece every input is
# value + slope (t - start), three numbers per input after the parameters.

# The declared inputs of a model, named by input with their kinds.
model_inputs <- function(model) {
  inputs <- model$inputs
  if (is.null(inputs)) stats::setNames(character(), character()) else inputs
}

# The checked `inputs` argument of a user-level function: NULL for a model
# without inputs, else a list of tables by series name ("" for a table
# without a series column, which serves every series), each a list of the
# increasing times and a matrix of values (a column per input).
check_inputs <- function(model, inputs, arg = "inputs") {
  declared <- model_inputs(model)
  if (!length(declared)) {
    if (!is.null(inputs))
      tovi_stop("argument", sprintf("'%s' is given, but the model declares no inputs", arg),
                arg = arg)
    return(NULL)
  }
  if (is.null(inputs))
    tovi_stop("argument", sprintf("the model reads the input%s %s; give their values in '%s'",
                                  if (length(declared) > 1L) "s" else "",
                                  paste(names(declared), collapse = ", "), arg), arg = arg)
  if (!is.data.frame(inputs) || !("time" %in% names(inputs)))
    tovi_stop("argument", sprintf("'%s' must be a data frame with a 'time' column", arg),
              arg = arg)
  missing <- setdiff(names(declared), names(inputs))
  if (length(missing))
    tovi_stop("argument", sprintf("'%s' has no column for the input %s", arg, missing[1]),
              arg = arg)
  extra <- setdiff(names(inputs), c("time", "series", names(declared)))
  if (length(extra))
    tovi_stop("argument", sprintf("'%s' has the column %s, which is not an input of the model",
                                  arg, extra[1]), arg = arg)
  groups <- if ("series" %in% names(inputs)) split(seq_len(nrow(inputs)),
                                                   as.character(inputs$series), drop = TRUE) else
    list(seq_len(nrow(inputs)))
  if (!("series" %in% names(inputs))) names(groups) <- ""
  lapply(groups, function(rows) {
    time <- inputs$time[rows]
    if (!length(rows) || !is.numeric(time) || any(!is.finite(time)) || any(diff(time) <= 0))
      tovi_stop("argument", sprintf("'%s$time' must hold finite increasing times%s", arg,
                                    series_suffix(inputs, rows)), arg = arg)
    values <- vapply(names(declared), function(u) {
      v <- inputs[[u]][rows]
      if (!is.numeric(v) || any(!is.finite(v)))
        tovi_stop("argument", sprintf("'%s$%s' must hold finite numbers%s", arg, u,
                                      series_suffix(inputs, rows)), arg = arg)
      as.double(v)
    }, double(length(rows)))
    list(time = as.double(time), values = matrix(values, length(rows),
                                                 dimnames = list(NULL, names(declared))))
  })
}

series_suffix <- function(inputs, rows)
  if ("series" %in% names(inputs)) sprintf(" (series %s)", inputs$series[rows[1]]) else ""

# The table of one series: its own, or the one without a series column.
series_inputs <- function(inputs, series = "") {
  if (is.null(inputs)) return(NULL)
  at <- match(as.character(series), names(inputs))
  if (is.na(at)) at <- match("", names(inputs))
  if (is.na(at))
    tovi_stop("data", sprintf("'inputs' has no rows for the series %s", series), arg = "inputs")
  inputs[[at]]
}

# The pieces of one series' table (see the top of the file): the breaks and
# a matrix of numbers, a row per piece (nbreaks + 1 of them).
input_pieces <- function(table, kinds) {
  if (is.null(table)) return(list(breaks = double(), numbers = double()))
  breaks <- table$time
  nb <- length(breaks)
  starts <- c(breaks[1], breaks)
  numbers <- matrix(0, nb + 1L, 3L * length(kinds))
  for (i in seq_along(kinds)) {
    v <- table$values[, i]
    slope <- double(nb + 1L)
    if (kinds[[i]] == "linear" && nb > 1L)
      slope[2:nb] <- diff(v) / diff(breaks)
    numbers[, 3L * i - 2L] <- c(v[1], v)
    numbers[, 3L * i - 1L] <- slope
    numbers[, 3L * i] <- starts
  }
  list(breaks = breaks, numbers = numbers)
}

# Pieces as the native problems take them: list(breaks, numbers), the
# numbers piece after piece, with the events of the breaks (events.R) as a
# third element where there are any.
native_pieces <- function(pieces) {
  native <- list(as.double(pieces$breaks), as.double(t(pieces$numbers)))
  if (!is.null(pieces$events)) native[[3L]] <- pieces$events
  native
}

# The numbers of the piece that holds time t.
piece_numbers <- function(pieces, t) {
  if (!length(pieces$breaks) || !length(pieces$numbers)) return(double())
  pieces$numbers[findInterval(t, pieces$breaks) + 1L, ]
}

# The reactions whose propensities change between the breaks of the
# inputs, as a logical per reaction: their rate laws read the time or an
# interpolated input. Exact simulation thins their events against bounds
# of their propensities (src/simulation/gillespie.cpp).
varying_reactions <- function(model) {
  linear <- names(model_inputs(model))[model_inputs(model) == "linear"]
  vapply(model$reactions, function(reaction)
    !is.null(reaction$rate) && any(c("time", linear) %in% expression_names(reaction$rate)),
    logical(1))
}

# The pieces of the inputs, events and counter resets of one series of a
# likelihood problem (NULL for a model without inputs or counters, run
# without events).
problem_series_pieces <- function(problem, one) {
  if (!has_schedule(problem$model, problem$inputs, problem$events)) return(NULL)
  series_schedule(problem$model, problem$inputs, problem$events, one$name, one$times)
}

# A checked table of one series as the data frame that `inputs` takes.
inputs_table <- function(table) {
  if (is.null(table)) return(NULL)
  data.frame(time = table$time, table$values, check.names = FALSE)
}
