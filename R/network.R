# Reaction networks written as text: parsing and checking.
#
# A reaction is "A + 2 B -> C", with 0 (or nothing) for no species. Everything
# a user writes is checked here, before any C exists: names must be usable as
# C identifiers, coefficients must be whole numbers, and a rate law may use
# only species, parameters, numbers, + - * / ^, parentheses, exp, log, sqrt
# and abs. The generated C is built from what this file returns, so no user
# string reaches it except as a checked identifier or a number.

#' A reaction with a rate law of its own
#'
#' Describes one reaction for [reactions()] whose rate is not given by mass
#' action: Michaelis-Menten, Hill or any other law written as an R
#' expression.
#'
#' The rate law is the macroscopic rate of the reaction on the concentration
#' scale, a function of the species' concentrations \eqn{\phi}. Its
#' parameters are its free names that are not species. For exact simulation
#' the propensity is \eqn{\Omega \, a(X / \Omega)}, with \eqn{\Omega} the
#' system size and \eqn{X} the molecule counts.
#'
#' A parameter that appears only in rate laws of their own has no reaction
#' order, so the `"molecules"` likelihood method, which converts rate
#' constants between the concentration and the molecule-count scale by their
#' order, is refused for such a model.
#'
#' @param text The reaction, such as `"S -> P"` or `"0 -> P"`.
#' @param rate The rate law: a character string or a quoted R expression
#'   (`quote(vmax * S / (km + S))`) of species, parameters, numbers,
#'   `+ - * / ^`, parentheses, `exp`, `log`, `sqrt` and `abs` (whose
#'   derivative at 0 is taken as 0). `NULL` means mass action, with the
#'   argument name in [reactions()] as the rate constant.
#'   A part made of numbers alone must be a finite number, and no divisor
#'   may be zero whatever the names stand for (`k * A / 0`,
#'   `k * A / (0 * A)` and `log(0)` are refused, with an error of class
#'   `tovi_error_model`, when the model is built).
#'
#'   Where the model is used, the rate must be finite and non-negative at
#'   every state the LNA reaches (each step the solver accepts and each
#'   output or observation time) and at every state of an exact
#'   simulation: a rate law such as `k * (A - 50)`, negative once `A`
#'   falls below 50, or `sqrt(A - 20)`, not a number below 20, is an error
#'   of class `tovi_error_rate_law` (a `tovi_error_model`) whose message and
#'   fields `reaction`, `time` and `value` name the reaction, the time and
#'   the rate. The sign is checked only where the concentrations the rate
#'   reads are all at least 0: the LNA may reach negative concentrations
#'   (its Gaussian draws, a filter's update, the solver's rounding of a
#'   species that has run out), where a mass-action rate is negative too.
#'   In a fit or a posterior such a point is a point without a value (see
#'   [lna_fit()]).
#' @return An object of class `"tovi_reaction"`, to be passed to
#'   [reactions()].
#' @seealso [reactions()]
#' @examples
#' reaction("S -> P", rate = "vmax * S / (km + S)")
#' reaction("0 -> P", rate = quote(beta * A^2 / (K^2 + A^2)))
#' @export
reaction <- function(text, rate = NULL) {
  if (!is.character(text) || length(text) != 1L || is.na(text))
    tovi_stop("argument",
              "'text' must be one reaction written as a character string, such as \"A -> B\"",
              arg = "text")
  if (!is.null(rate)) {
    if (is.character(rate)) {
      if (length(rate) != 1L || is.na(rate) || !nzchar(trimws(rate)))
        tovi_stop("argument", paste0("'rate' must be one R expression, not ", deparse_short(rate)),
                  arg = "rate")
    } else if (!is.language(rate) && !is.numeric(rate)) {
      tovi_stop("argument", "'rate' must be a character string or a quoted R expression",
                arg = "rate")
    }
  }
  structure(list(text = text, rate = rate), class = "tovi_reaction")
}

#' @export
format.tovi_reaction <- function(x, ...) {
  rate <- if (is.null(x$rate)) "mass action" else rate_text(x$rate)
  sprintf("%s  [rate: %s]", x$text, rate)
}

#' @export
print.tovi_reaction <- function(x, ...) {
  cat("<tovi reaction> ", format(x), "\n", sep = "")
  invisible(x)
}

# Words that cannot name a species or a parameter: C's keywords, R's reserved
# words, the functions a rate law may call, and the data columns.
reserved_names <- c(
  "auto", "break", "case", "char", "const", "continue", "default", "do", "double",
  "else", "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long",
  "register", "restrict", "return", "short", "signed", "sizeof", "static", "struct",
  "switch", "typedef", "union", "unsigned", "void", "volatile", "while", "_Alignas",
  "_Alignof", "_Atomic", "_Bool", "_Complex", "_Generic", "_Imaginary", "_Noreturn",
  "_Static_assert", "_Thread_local",
  "repeat", "function", "next", "TRUE", "FALSE", "NULL", "Inf", "NaN", "NA",
  "NA_integer_", "NA_real_", "NA_character_", "NA_complex_", "in", "T", "F",
  "exp", "log", "sqrt", "time", "series"
)

# NULL when name can stand for a species or a parameter, else why not.
name_problem <- function(name) {
  if (!grepl("^[A-Za-z][A-Za-z0-9_]*$", name))
    return("is not a valid name (letters, digits and underscores, starting with a letter)")
  if (name %in% reserved_names)
    return("is a reserved word")
  if (nchar(name) > 64L)
    return("is longer than 64 characters")
  NULL
}

deparse_short <- function(x) {
  text <- paste(deparse(x, width.cutoff = 60L), collapse = " ")
  if (nchar(text) > 60L) paste0(substr(text, 1L, 57L), "...") else text
}

rate_text <- function(rate) {
  if (is.character(rate)) rate else paste(deparse(rate, width.cutoff = 500L), collapse = " ")
}

# Stops with a message that quotes the reaction.
network_error <- function(label, text, problem) {
  tovi_stop("model", sprintf("in reaction %s \"%s\": %s", label, text, problem))
}

# One side of a reaction: a named integer vector of coefficients.
parse_side <- function(side, label, text) {
  side <- trimws(side)
  if (side == "" || side == "0")
    return(stats::setNames(integer(), character()))
  if (grepl("^\\+|\\+$", side))
    network_error(label, text, "a '+' has nothing on one side")
  terms <- trimws(strsplit(side, "+", fixed = TRUE)[[1]])
  coefficients <- stats::setNames(integer(), character())
  for (term in terms) {
    if (term == "")
      network_error(label, text, "a '+' has nothing on one side")
    if (term == "0")
      network_error(label, text, "0 stands for no species and cannot be added to others")
    parts <- regmatches(term, regexec("^(-?[0-9][0-9.]*)?\\s*\\*?\\s*([A-Za-z_.][A-Za-z0-9_.]*)$", term))[[1]]
    if (length(parts) == 0L)
      network_error(label, text, sprintf("cannot read '%s' as a coefficient and a species", term))
    number <- parts[2]
    species <- parts[3]
    coefficient <- 1
    if (nzchar(number)) {
      coefficient <- suppressWarnings(as.numeric(number))
      if (!grepl("^[0-9]+$", number) || is.na(coefficient))
        network_error(label, text, sprintf(
          "the coefficient of %s is %s; stoichiometric coefficients must be non-negative integers",
          species, number))
      if (coefficient == 0)
        network_error(label, text, sprintf("the coefficient of %s is 0; leave the species out", species))
      if (coefficient > 100)
        network_error(label, text, sprintf("the coefficient of %s is %s; at most 100 is supported",
                                           species, number))
    }
    problem <- name_problem(species)
    if (!is.null(problem))
      network_error(label, text, sprintf("species '%s' %s", species, problem))
    coefficients[species] <- sum(coefficients[species], as.integer(coefficient), na.rm = TRUE)
  }
  coefficients
}

# The checked parts of one reaction: reactants, products and the rate.
parse_reaction <- function(text, label) {
  if (grepl("<-", text, fixed = TRUE))
    network_error(label, text, "only one direction '->' is allowed; write the reverse reaction separately")
  arrows <- gregexpr("->", text, fixed = TRUE)[[1]]
  if (arrows[1] == -1L || length(arrows) != 1L)
    network_error(label, text, "a reaction needs exactly one '->'")
  sides <- c(substr(text, 1L, arrows - 1L), substr(text, arrows + 2L, nchar(text)))
  reactants <- parse_side(sides[1], label, text)
  products <- parse_side(sides[2], label, text)
  if (length(reactants) == 0L && length(products) == 0L)
    network_error(label, text, "the reaction changes no species")
  list(reactants = reactants, products = products)
}

# The rate law as a checked R call: only the allowed operators and
# functions, finite numbers and valid names.
parse_rate <- function(rate, label, text) {
  expression <- rate
  if (is.character(rate)) {
    parsed <- tryCatch(parse(text = rate, keep.source = FALSE),
                       error = function(e) network_error(label, text, sprintf(
                         "the rate law \"%s\" is not an R expression", rate)))
    if (length(parsed) != 1L)
      network_error(label, text, sprintf("the rate law \"%s\" must be a single expression", rate))
    expression <- parsed[[1]]
  }
  check_rate_expression(expression, label, text)
  expression
}

allowed_calls <- list("+" = 1:2, "-" = 1:2, "*" = 2L, "/" = 2L, "^" = 2L, "(" = 1L,
                      exp = 1L, log = 1L, sqrt = 1L, abs = 1L)

# Functions of the numbers in a rate law, for working out its constant parts.
constant_functions <- list2env(lapply(stats::setNames(nm = names(allowed_calls)), get,
                                      envir = baseenv()), parent = emptyenv())

check_rate_expression <- function(expression, label, text) {
  fail <- function(problem) network_error(label, text, paste("the rate law", problem))
  # The value of a part without names, NULL for a part with some.
  constant_value <- function(e) {
    if (length(all.vars(e))) return(NULL)
    suppressWarnings(eval(e, constant_functions))
  }
  walk <- function(e) {
    if (is.numeric(e) && !is.object(e)) {
      if (length(e) != 1L || !is.finite(e))
        fail(sprintf("holds the number %s; only finite numbers are allowed", deparse_short(e)))
    } else if (is.symbol(e)) {
      problem <- if (!identical(as.character(e), "time")) name_problem(as.character(e))
      if (!is.null(problem))
        fail(sprintf("uses '%s', which %s", as.character(e), problem))
    } else if (is.call(e)) {
      head <- e[[1]]
      if (!is.symbol(head) || !(as.character(head) %in% names(allowed_calls)))
        fail(sprintf("calls %s; only + - * / ^, parentheses, exp, log, sqrt and abs are allowed",
                     deparse_short(head)))
      arguments <- as.list(e)[-1]
      if (!(length(arguments) %in% allowed_calls[[as.character(head)]]) ||
          !is.null(names(arguments)))
        fail(sprintf("uses %s with the wrong arguments", deparse_short(e)))
      lapply(arguments, walk)
      # Parts made of numbers alone are known now: a zero divisor or a value
      # that is not finite would make every rate NaN or infinite.
      if (identical(head, as.name("/")) && is_literal_zero(e[[3]]))
        fail(sprintf("divides by zero in %s", deparse_short(e)))
      value <- constant_value(e)
      if (!is.null(value) && !is.finite(value))
        fail(sprintf("holds %s, which is %s, not a finite number", deparse_short(e),
                     format(value)))
    } else {
      fail(sprintf("holds %s, which is not a number, a name or an allowed operation",
                   deparse_short(e)))
    }
    invisible()
  }
  walk(expression)
}

# Whether a checked part of a rate law is zero whatever its names stand
# for: a part of numbers alone equal to 0, or one made of such parts by a
# product with a zero factor (0 * A), a quotient with a zero numerator, a
# sign, parentheses, or a sum or difference of two of them.
is_literal_zero <- function(e) {
  if (!length(all.vars(e)))
    return(isTRUE(suppressWarnings(eval(e, constant_functions)) == 0))
  if (!is.call(e))
    return(FALSE)
  head <- as.character(e[[1]])
  arguments <- as.list(e)[-1]
  switch(head,
    "(" = is_literal_zero(arguments[[1]]),
    "*" = is_literal_zero(arguments[[1]]) || is_literal_zero(arguments[[2]]),
    "/" = is_literal_zero(arguments[[1]]),
    "+" = , "-" = all(vapply(arguments, is_literal_zero, logical(1))),
    FALSE)
}

# Free names of a checked expression, in order of first appearance.
expression_names <- function(expression) {
  unique(all.vars(expression, functions = FALSE))
}

# Reads the arguments of reactions() into checked reactions: a list with one
# entry per reaction (label, text, reactants, products, rate law or NULL,
# mass-action constant or NULL).
read_network <- function(arguments) {
  if (length(arguments) == 0L)
    tovi_stop("model", "a model needs at least one reaction", arg = "...")
  labels <- names(arguments)
  if (is.null(labels)) labels <- rep("", length(arguments))
  network <- lapply(seq_along(arguments), function(i) {
    argument <- arguments[[i]]
    label <- labels[i]
    shown <- if (nzchar(label)) label else as.character(i)
    if (inherits(argument, "tovi_reaction")) {
      text <- argument$text
      rate <- argument$rate
    } else if (is.character(argument) && length(argument) == 1L && !is.na(argument)) {
      text <- argument
      rate <- NULL
    } else {
      tovi_stop("argument",
                sprintf("reaction %s must be a character string such as \"A -> B\" or a reaction(), not %s",
                        shown, deparse_short(argument)), arg = "...")
    }
    if (nzchar(label)) {
      problem <- name_problem(label)
      if (!is.null(problem))
        network_error(shown, text, sprintf("the name '%s' %s", label, problem))
    }
    parts <- parse_reaction(text, shown)
    constant <- NULL
    if (is.null(rate)) {
      if (!nzchar(label))
        network_error(shown, text, paste(
          "a mass-action reaction needs a name, its rate constant (birth = \"A -> 2 A\");",
          "or give it a rate law with reaction()"))
      constant <- label
    } else {
      rate <- parse_rate(rate, shown, text)
    }
    list(label = if (nzchar(label)) label else NA_character_, shown = shown, text = text,
         reactants = parts$reactants, products = parts$products, rate = rate,
         constant = constant)
  })
  network
}

# The most species whose LNA system the solver can integrate. Its work
# arrays are indexed by int: neq = n (n + 5) / 2 equations need
# neq (neq + 15) + 22 doubles, at most .Machine$integer.max (the native
# integration_work() of src/lna/lna.h).
solver_species_limit <- function() {
  addressable <- function(n) {
    neq <- n * (n + 5) / 2
    neq * (neq + 15) + 22 <= .Machine$integer.max
  }
  n <- 1L
  while (addressable(n + 1L)) n <- n + 1L
  n
}

# Stops before anything is generated for a network the solver could not
# integrate: its code would take minutes to derive and compile for nothing.
# The count is of the species the LNA integrates, those left after the
# reduction by the conservation laws: the rank of the stoichiometry S, found
# here before the laws themselves are.
check_network_size <- function(S) {
  integrated <- qr(S)$rank
  laws <- nrow(S) - integrated
  limit <- solver_species_limit()
  if (integrated > limit)
    tovi_stop("model", paste0(
      sprintf("the network has %d species", nrow(S)),
      if (laws == 0L) " and no conservation law" else
        sprintf(", %d of them integrated by the LNA after the reduction by its %d conservation law%s",
                integrated, laws, if (laws == 1L) "" else "s"),
      sprintf("; the solver integrates the LNA of at most %d species", limit)))
}

# The species of a network, in order of first appearance.
network_species <- function(network)
  unique(unlist(lapply(network, function(r) c(names(r$reactants), names(r$products)))))

# Species in order of first appearance in the reaction texts, or in the
# order given; parameters likewise, from the mass-action constants and the
# free names of the rate laws that are not species.
network_names <- function(network, species = NULL, parameters = NULL, inputs = character()) {
  found_species <- network_species(network)
  found_parameters <- unique(unlist(lapply(network, function(r) {
    if (!is.null(r$constant)) r$constant else
      setdiff(expression_names(r$rate), c(found_species, inputs, "time"))
  })))
  clash <- intersect(inputs, c(found_species, unlist(lapply(network, `[[`, "constant"))))
  if (length(clash))
    tovi_stop("model", sprintf("'%s' is declared an input but names a %s", clash[1],
                               if (clash[1] %in% found_species) "species" else "rate constant"),
              arg = "inputs")
  unused <- setdiff(inputs, unlist(lapply(network, function(r) expression_names(r$rate))))
  if (length(unused))
    tovi_stop("model", sprintf("the input %s appears in no rate law", unused[1]), arg = "inputs")
  for (r in network) {
    if (!is.null(r$constant) && r$constant %in% found_species)
      network_error(r$shown, r$text, sprintf(
        "'%s' names a species and cannot also be a rate constant", r$constant))
  }
  list(species = fixed_order(found_species, species, "species"),
       parameters = fixed_order(found_parameters, parameters, "parameters"))
}

# The inputs argument of reactions(): input names with their kinds,
# "constant" (piecewise constant, the default for an unnamed entry) or
# "linear" (linear interpolation).
check_input_declaration <- function(inputs) {
  if (is.null(inputs) || !length(inputs))
    return(stats::setNames(character(), character()))
  if (!is.character(inputs) || anyNA(inputs))
    tovi_stop("argument", "'inputs' must be a character vector of input names", arg = "inputs")
  if (is.null(names(inputs))) {
    names(inputs) <- inputs
    inputs[] <- "constant"
  }
  plain <- !nzchar(names(inputs))
  names(inputs)[plain] <- inputs[plain]
  inputs[plain] <- "constant"
  bad <- setdiff(inputs, c("constant", "linear"))
  if (length(bad))
    tovi_stop("argument", sprintf(
      "'inputs' gives %s the kind \"%s\"; an input is \"constant\" or \"linear\"",
      names(inputs)[match(bad[1], inputs)], bad[1]), arg = "inputs")
  for (name in names(inputs)) {
    problem <- name_problem(name)
    if (!is.null(problem))
      tovi_stop("argument", sprintf("the input name '%s' %s", name, problem), arg = "inputs")
  }
  if (anyDuplicated(names(inputs)))
    tovi_stop("argument", sprintf("'inputs' names %s twice",
                                  names(inputs)[anyDuplicated(names(inputs))]), arg = "inputs")
  inputs
}

# Whether a rate law of the network reads the time.
uses_time <- function(network)
  any(vapply(network, function(r) "time" %in% expression_names(r$rate), logical(1)))

fixed_order <- function(found, given, what) {
  if (is.null(given))
    return(found)
  if (!is.character(given) || anyNA(given))
    tovi_stop("argument", sprintf("'%s' must be a character vector of names", what), arg = what)
  if (anyDuplicated(given))
    tovi_stop("argument", sprintf("'%s' names %s twice", what, given[anyDuplicated(given)]),
              arg = what)
  missing <- setdiff(found, given)
  extra <- setdiff(given, found)
  if (length(missing))
    tovi_stop("argument", sprintf("'%s' leaves out %s, which the reactions use", what,
                                  paste(missing, collapse = ", ")), arg = what)
  if (length(extra))
    tovi_stop("argument", sprintf("'%s' names %s, which no reaction uses", what,
                                  paste(extra, collapse = ", ")), arg = what)
  given
}
