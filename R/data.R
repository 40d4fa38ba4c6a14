# Data, parameters and states, checked against a model.
#
# Every user-level function passes what it receives through these before
# anything reaches native code, so the native layer only ever sees vectors
# of the lengths the model needs.

# A numeric vector matched to names by name, or taken in order when it has
# no names and exactly the right length. what names the argument, kind the
# things it gives values for ("parameter", "species").
match_named <- function(values, names, what, kind) {
  # The common case, a double vector named as the model names them, in its
  # order: the optimisers and samplers that call lna_loglik() again and
  # again pass just that.
  if (is.double(values) && identical(attributes(values), list(names = names)))
    return(values)
  kinds <- function(count) if (count == 1L || kind == "species") kind else paste0(kind, "s")
  if (!is.numeric(values) && !(is.logical(values) && all(is.na(values))))
    tovi_stop("argument", sprintf("'%s' must be a numeric vector, not %s", what, class(values)[1]),
              arg = what)
  given <- names(values)
  if (is.null(given)) {
    if (length(values) != length(names))
      tovi_stop("argument",
                sprintf("'%s' has %d value%s but the model has %d %s: %s", what, length(values),
                        if (length(values) == 1L) "" else "s", length(names), kinds(length(names)),
                        paste(names, collapse = ", ")), arg = what)
    return(stats::setNames(as.double(values), names))
  }
  if (anyNA(given) || any(given == ""))
    tovi_stop("argument", sprintf("'%s' must name every value or none", what), arg = what)
  duplicated_names <- unique(given[duplicated(given)])
  if (length(duplicated_names))
    tovi_stop("argument",
              sprintf("'%s' gives %s more than once", what,
                      paste(duplicated_names, collapse = ", ")),
              arg = what)
  unknown <- setdiff(given, names)
  if (length(unknown))
    tovi_stop("argument",
              sprintf("'%s' names %s, which %s not %s%s of the model (%s)", what,
                      paste(unknown, collapse = ", "), if (length(unknown) == 1L) "is" else "are",
                      if (length(unknown) == 1L) "a " else "", kinds(length(unknown)),
                      paste(names, collapse = ", ")), arg = what)
  missing <- setdiff(names, given)
  if (length(missing))
    tovi_stop("argument", sprintf("'%s' lacks %s %s", what, kinds(length(missing)),
                                  paste(missing, collapse = ", ")), arg = what)
  stats::setNames(as.double(values[names]), names)
}

# Parameter values from a user's vector, matched to names (see
# match_named()): finite and non-negative, or positive when asked.
parameter_values <- function(parameters, names, what = "parameters", positive = FALSE) {
  values <- match_named(parameters, names, what, "parameter")
  if (!length(values) || (!anyNA(values) && max(values) < Inf &&
                          (if (positive) min(values) > 0 else min(values) >= 0)))
    return(values)
  bad <- !is.finite(values) | values < 0 | (positive & values == 0)
  tovi_stop("argument",
            sprintf("'%s' must be finite and %s; %s", what,
                    if (positive) "positive" else "non-negative",
                    paste(sprintf("%s is %s", names(values)[bad], format(values[bad])),
                          collapse = ", ")),
            arg = what)
}

# The model's parameters from a user's vector, natural scale, in model order.
model_parameters <- function(model, parameters, what = "parameters", positive = FALSE) {
  parameter_values(parameters, model$parameters, what, positive)
}

# A state of the model's species (molecule counts), in model order.
model_state <- function(model, state, what = "initial") {
  values <- match_named(state, model$species, what, "species")
  bad <- !is.finite(values) | values < 0
  if (any(bad))
    tovi_stop("argument",
              sprintf("'%s' must hold finite, non-negative counts; %s", what,
                      paste(sprintf("%s is %s", names(values)[bad], format(values[bad])),
                            collapse = ", ")),
              arg = what)
  values
}

# The system size: a whole number of at least 1 that the native layer can
# hold as an integer.
check_system_size <- function(system_size) {
  if (!is.numeric(system_size) || length(system_size) != 1L || is.na(system_size) ||
      system_size < 1 || system_size != round(system_size) ||
      system_size > .Machine$integer.max)
    tovi_stop("argument",
              paste0("'system_size' must be a whole number from 1 to ", .Machine$integer.max),
              arg = "system_size")
  as.integer(system_size)
}

# Solver tolerances: finite, positive and at most 1.
check_tolerance <- function(value, what) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value <= 0 || value > 1)
    tovi_stop("argument", sprintf("'%s' must be a number above 0 and at most 1", what), arg = what)
  as.double(value)
}

# The solver's absolute tolerance for atol on the count scale. The methods
# on concentrations integrate phi = X / Omega, the covariance V (Omega V in
# counts) and the fluctuation means m (sqrt(Omega) m in counts): atol / Omega
# bounds the error of each in counts, so a result does not drift as the
# system size grows. The molecules method integrates counts.
solver_atol <- function(atol, system_size, method = "restarting") {
  if (identical(method, "molecules")) atol else atol / system_size
}

# Warns when times are so large against their intervals that a double no
# longer resolves the solver's steps: at t = 1e12 an interval of 0.1 keeps
# three significant digits.
check_time_precision <- function(times, what, shortest = time_steps(times)$shortest) {
  if (length(times) < 2L) return(invisible())
  largest <- max(-min(times), max(times))
  digits <- -log10(.Machine$double.eps * largest / shortest)
  if (digits < 6)
    tovi_warn("solver", sprintf(paste(
      "the times of '%s' reach %s with intervals of %s: the solver resolves its steps",
      "to about %d significant digits there; subtract the first time to keep full precision"),
      what, format(largest), format(shortest), max(0L, as.integer(floor(digits)))),
      arg = what)
  invisible()
}

# The checks of long columns go through them in blocks of this many
# values, so that what they allocate does not grow with the data.
check_block <- 65536L

# Whether the numbers x are all finite (or missing, where that is
# allowed), and whether they are all whole and at least 0 or missing: the
# checks of clean data, which allocate nothing that grows with x but the
# rounded copy of whole_counts().
all_finite <- function(x, missing_allowed = FALSE) {
  if (!missing_allowed && anyNA(x)) return(FALSE)
  # min() and max() read x in place (range() copies it).
  all(is.finite(suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))))
}

whole_counts <- function(x) {
  lowest <- suppressWarnings(min(x, na.rm = TRUE))
  lowest >= 0 && (is.integer(x) || identical(round(x), x))
}

# The first `most` positions of x at which bad(block) is TRUE, the test
# applied block by block.
positions_where <- function(x, bad, most = 5L) {
  found <- integer()
  n <- length(x)
  for (first in seq.int(1L, n, by = check_block)) {
    last <- min(n, first + check_block - 1L)
    hits <- which(bad(x[first:last]))
    if (length(hits)) found <- c(found, first - 1L + hits)
    if (length(found) >= most) return(found[seq_len(most)])
  }
  found
}

# Of at least two times: the shortest interval between them and the first
# interval that does not go forward (its index; NA when they increase).
time_steps <- function(times) {
  n <- length(times)
  shortest <- Inf
  back <- NA_integer_
  increasing <- !is.unsorted(times, strictly = TRUE)
  for (first in seq.int(1L, n - 1L, by = check_block)) {
    last <- min(n - 1L, first + check_block - 1L)
    steps <- times[(first + 1L):(last + 1L)] - times[first:last]
    shortest <- min(shortest, steps)
    if (!increasing && is.na(back) && any(steps <= 0)) back <- first - 1L + which(steps <= 0)[1L]
  }
  list(shortest = shortest, back = back)
}

check_trace <- function(trace) {
  if (!(is.numeric(trace) || is.logical(trace)) || length(trace) != 1L || is.na(trace) ||
      trace < 0)
    tovi_stop("argument", "'trace' must be 0 (quiet) or a positive level", arg = "trace")
  as.integer(trace)
}

# A data argument as a data frame: a data frame, or a matrix with column
# names.
data_frame_of <- function(data, what = "data") {
  if (is.matrix(data)) {
    if (is.null(colnames(data)))
      tovi_stop("data", sprintf("'%s' must have column names: 'time' and one per species", what),
                arg = what)
    data <- as.data.frame(data, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(data))
    tovi_stop("data",
              sprintf(paste("'%s' must be a data frame (or a matrix with column names) with a 'time'",
                            "column and one column of counts per species"), what),
              arg = what)
  data
}

# The first of given that is one or two edits (a third of its length at
# most, ignoring case) from one of names, with that name; NULL if none is.
closest_name <- function(given, names) {
  for (name in given) {
    distance <- utils::adist(tolower(name), tolower(names))[1, ]
    near <- which(distance <= nchar(names) %/% 3L & distance == min(distance))
    if (length(near))
      return(c(given = name, name = names[near[1]]))
  }
  NULL
}

# Observations checked against the model: a list of series, each with its
# name, its times, its observations (a matrix with a column per quantity)
# and its rows of the data. By default every species must be counted
# exactly at every time, in the model's species order. With
# `observed` (an observation matrix, one row per observed quantity) the
# columns are those quantities instead, a value may be missing (NA), and only
# a species seen without noise must be a whole count.
model_observations <- function(model, data, what = "data", observed = NULL, noise = NULL) {
  data <- data_frame_of(data, what)
  quantities <- if (is.null(observed)) model$species else rownames(observed)
  columns <- names(data)
  duplicated_columns <- unique(columns[duplicated(columns)])
  if (length(duplicated_columns))
    tovi_stop("data", sprintf("'%s' has more than one column named %s", what,
                              paste(duplicated_columns, collapse = ", ")), arg = what)
  if (!"time" %in% columns) {
    near <- closest_name(setdiff(columns, model$species), "time")
    tovi_stop("data", sprintf("'%s' has no 'time' column%s", what, if (is.null(near)) "" else
      sprintf("; should column '%s' be 'time'?", near[["given"]])), arg = what)
  }
  unknown <- setdiff(columns, c("time", "series", quantities))
  if (length(unknown)) {
    near <- closest_name(unknown, union(quantities, model$species))
    tovi_stop("data", sprintf("'%s' has column%s %s, which %s not %s (%s)%s", what,
                              if (length(unknown) == 1L) "" else "s", paste(unknown, collapse = ", "),
                              if (length(unknown) == 1L) "is" else "are",
                              if (is.null(observed)) "a species of the model" else "observed",
                              paste(quantities, collapse = ", "),
                              if (is.null(near)) "" else if (length(unknown) == 1L)
                                sprintf("; did you mean '%s'?", near[["name"]]) else
                                sprintf("; did you mean '%s' for '%s'?", near[["name"]],
                                        near[["given"]])),
              arg = what)
  }
  missing <- setdiff(quantities, columns)
  if (length(missing))
    tovi_stop("data",
              sprintf("'%s' has no column for %s %s", what,
                      if (is.null(observed)) "species" else "the observed",
                      paste(missing, collapse = ", ")),
              arg = what)
  if (nrow(data) == 0L)
    tovi_stop("data", sprintf("'%s' has no rows", what), arg = what)

  whole <- if (is.null(observed)) rep(TRUE, length(quantities)) else
    apply(observed, 1L, function(row) sum(row != 0) == 1L && sum(row) == 1) &
      noiseless_quantities(noise)
  for (column in c("time", quantities)) {
    values <- data[[column]]
    if (!is.null(dim(values)))
      tovi_stop("data", sprintf(
        "column '%s' of '%s' is a matrix of %d column%s; give each quantity a column of its own",
        column, what, NCOL(values), if (NCOL(values) == 1L) "" else "s"), arg = what)
    if (!is.numeric(values))
      tovi_stop("data", sprintf("column '%s' of '%s' must be numeric, not %s", column, what,
                                class(values)[1]), arg = what)
    missing_allowed <- column != "time" && !is.null(observed)
    bad <- if (!all_finite(values, missing_allowed))
      positions_where(values, if (missing_allowed) is.infinite else function(v) !is.finite(v))
    if (length(bad))
      tovi_stop("data",
                sprintf("column '%s' of '%s' has missing or infinite values (row %s)", column, what,
                        paste(bad, collapse = ", ")), arg = what)
    if (column != "time" && whole[match(column, quantities)] && !whole_counts(values)) {
      bad <- positions_where(values, function(v) !is.na(v) & (v < 0 | v != round(v)), most = 1L)
      if (length(bad))
        tovi_stop("data",
                  sprintf("column '%s' of '%s' must hold counts, whole numbers of at least 0 (row %d is %s)",
                          column, what, bad[1], format(values[bad[1]])), arg = what)
    }
  }

  series <- if ("series" %in% columns) data$series else 1L
  if (!is.null(dim(series)) || !is.atomic(series))
    tovi_stop("data", sprintf("column 'series' of '%s' must be a vector of series labels", what),
              arg = what)
  if (anyNA(series))
    tovi_stop("data", sprintf("column 'series' of '%s' has missing values", what), arg = what)
  # One label (as a numeric column of a single series shows without a hash
  # table of its values) takes every row as it is: no index vector, no copy
  # of a column that is double already.
  labels <- if (is.numeric(series) && !is.object(series) && min(series) == max(series))
    series[1L] else unique(series)
  groups <- if (length(labels) == 1L) stats::setNames(list(seq_len(nrow(data))), labels) else
    split(seq_len(nrow(data)), factor(series, levels = labels))
  every_row <- length(groups) == 1L
  lapply(names(groups), function(name) {
    rows <- groups[[name]]
    column <- function(name) as.double(if (every_row) data[[name]] else data[[name]][rows])
    times <- column("time")
    label <- if ("series" %in% columns) sprintf(" (series %s)", name) else ""
    if (length(rows) < 2L)
      tovi_stop("data",
                sprintf("'%s'%s has %d row; a series needs at least two observation times", what,
                        label, length(rows)), arg = what)
    steps <- time_steps(times)
    back <- steps$back
    if (!is.na(back)) {
      hint <- if ("series" %in% columns) "" else
        "; if the rows hold several independent series, say which with a 'series' column"
      tovi_stop("data",
                sprintf("the times of '%s'%s must increase, but row %d (time %s) follows time %s%s",
                        what, label, rows[back + 1L], format(times[back + 1L]),
                        format(times[back]), hint), arg = what)
    }
    check_time_precision(times, what, steps$shortest)
    # Column by column: a data frame's rows would give the matrix row
    # names, a string per row.
    counts <- matrix(0, length(rows), length(quantities), dimnames = list(NULL, quantities))
    for (j in seq_along(quantities)) counts[, j] <- column(quantities[[j]])
    list(name = name, times = times, counts = counts, rows = rows, label = label)
  })
}

# The rows of a counted series (of model_observations()) in the layout of
# the library's entry points (calclik and the gradient by sensitivities),
# one row after the other: the time, then the counts of the species the LNA
# runs on. The likelihood problem reads times and counts where they are;
# this copy is made for a call that needs it.
native_rows <- function(model, one) {
  values <- rbind(one$times, t(one$counts[, state_species(model), drop = FALSE]),
                  deparse.level = 0L)
  attributes(values) <- NULL
  values
}
