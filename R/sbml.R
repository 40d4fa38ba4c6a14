# Models from and to SBML, the exchange format of reaction-network models.
#
# read_sbml() translates a file into the arguments of reactions() and builds
# the model through it, so an imported model passes every check a typed one
# does. The translation runs in three steps: the XML is read into plain R
# lists with each piece of MathML as an R call of SBML identifiers
# (sbml_document()); every identifier is then resolved to what it stands for
# in tovi (a species amount, a rate parameter, a number, or the expression of
# a rule or a function definition); last, the branches of piecewise
# expressions are chosen and reversible laws are split into a forward and a
# reverse reaction. Whatever the translation does not know is refused with
# the construct and the id of its element, never approximated.
#
# write_sbml() writes a network model as Level 3 Version 1 core: one
# compartment of size 1, every species in amounts, the rate laws as they
# are, and an annotation per reaction that keeps what SBML cannot say (the
# reaction's tovi label and whether it is mass action), so that the file
# reads back to the same model.

sbml_tovi_namespace <- "https://tovi.r-lib.example.org/sbml/1"
sbml_mathml_namespace <- "http://www.w3.org/1998/Math/MathML"

# Stops with a tovi_error_<kind> (see tovi_stop()) about the argument `arg`,
# by default the file.
sbml_abort <- function(message, kind = "model", arg = "file", subclass = NULL) {
  tovi_stop(kind, message, arg, subclass)
}

# Refuses a construct of the file by name, with the element it is on and
# why, where that is not plain.
sbml_refuse <- function(construct, where, why = NULL) {
  sbml_abort(sprintf("read_sbml: %s is not supported (%s)%s", construct, where,
                     if (is.null(why)) "" else paste0(": ", why)),
             "model", subclass = "tovi_error_sbml_unsupported")
}

sbml_require_xml2 <- function() {
  if (!requireNamespace("xml2", quietly = TRUE))
    sbml_abort("read_sbml() needs the package 'xml2'; install it with install.packages(\"xml2\")",
               "dependency", arg = NULL)
}

#' A model from an SBML file
#'
#' Reads a reaction network in the Systems Biology Markup Language (SBML,
#' Level 2 Versions 1 to 5 and Level 3 Versions 1 and 2, core) and builds
#' it with [reactions()], so that it is checked and compiled like a network
#' written by hand. The model carries the file's parameter values and
#' initial amounts as defaults: [lna_trajectory()], [simulate()],
#' [lna_loglik()] and [lna_fit()] (whose `start` then defaults to the
#' file's values) use them where `parameters`, `start` or `initial` are not
#' given, and values that are given override them by name.
#'
#' @section Amounts, compartments and the system size:
#' A kinetic law in SBML is the rate of the whole reaction in amount per
#' time, and a species' symbol in it stands for its concentration (amount
#' divided by the size of its compartment) unless the species has
#' `hasOnlySubstanceUnits`. The imported model's state is the species'
#' amounts: a species \eqn{S} in concentration units in a compartment of
#' size \eqn{V} appears in the rate law as `S / V`, with `S` its amount,
#' and compartment sizes become numbers. The rate law \eqn{a(\phi)} of each
#' reaction is thus the kinetic law as a function of the amounts.
#'
#' With `system_size = 1` (the default everywhere) the amounts are molecule
#' counts: the LNA mean is the deterministic time course that SBML's
#' semantics define, and the propensity of a reaction for exact simulation
#' is its kinetic law evaluated at the counts. With a system size
#' \eqn{\Omega}, the file's amounts are read as units of \eqn{\Omega}
#' molecules: the counts are \eqn{X = \Omega \phi} with \eqn{\phi} the
#' amounts, the propensity is \eqn{\Omega a(X / \Omega)}, and the default
#' initial counts are \eqn{\Omega} times the file's amounts. Units are not
#' converted: numbers are taken as the file gives them.
#'
#' @section What is translated:
#' Compartments of any size; species in amounts or concentrations; boundary
#' and constant species, and species that no reaction changes, which are
#' held at their initial value and enter the rate laws as numbers (they are
#' not species of the model); global parameters and the local parameters
#' of kinetic laws, which become the rate parameters of the model (a local
#' parameter keeps its id unless another element has it, and is otherwise
#' called `reaction_parameter`); whole-number stoichiometries; modifiers.
#' MathML: `plus`, `minus`, `times`, `divide`, `power`, `exp`, `ln`, `log`
#' (with `logbase`), `root` (with `degree`), the constants `pi`,
#' `exponentiale`, `true` and `false`, the csymbol `avogadro`, function
#' definitions (expanded where they are called), `abs`, and `piecewise`
#' whose conditions are expressions of numbers and parameters. Assignment
#' rules and initial assignments of parameters are substituted into the
#' rate laws. Initial amounts are worked out from initial assignments,
#' amounts or concentrations.
#'
#' Some numbers of the rate laws are evaluated when the file is read, with
#' the file's values: `abs` of numbers and parameters alone (the parameters
#' of a tovi model cannot be negative), the conditions of `piecewise`,
#' compartment sizes set by initial assignments, and initial assignments of
#' parameters that depend on the initial state. A parameter that appears
#' only there is held at its value and is not a rate parameter of the
#' model; one that appears there and also elsewhere in a rate law is
#' refused, since the number would not follow a fitted value.
#'
#' The rate of a tovi reaction must not be negative. A reversible reaction
#' whose kinetic law cannot be negative (a sum, product or quotient of
#' amounts, parameters, positive numbers, `exp`, `sqrt` and `abs`) stays
#' one reaction; one whose law is a difference of two terms (also inside
#' products and quotients, such as `V * (kf * A - kr * B)`) becomes two,
#' `id_forward` and `id_reverse`; any other is refused. A reaction that,
#' without its boundary species, changes nothing is left out.
#'
#' Refused, with the construct and the id of its element: rate rules,
#' algebraic rules, events, fast reactions, the csymbols `time` (rate laws
#' cannot use time yet) and `delay`, SBML Level 3 packages, non-integer or
#' computed stoichiometries, conversion factors, compartments whose size is
#' set by a rule, and any MathML element not listed above.
#'
#' Species, parameters and reactions keep their ids as names where tovi
#' allows them (letters, digits and underscores, starting with a letter;
#' not a reserved word, see [reactions()]); otherwise they are renamed
#' (`_S` becomes `x_S`, `time` becomes `time_`).
#'
#' @section Conditions:
#' A refused construct raises an error of class
#' `"tovi_error_sbml_unsupported"`; a file that is not SBML, or not a valid
#' one, an error of class `"tovi_error_model"` (the parent class of the
#' first); a bad `file` argument one of class `"tovi_error_argument"`; and
#' a missing `xml2` one of class `"tovi_error_dependency"`. All have the
#' class `"tovi_error"`.
#'
#' @param file Path of the SBML file.
#' @return An object of class `"tovi_model"` (see [reactions()]) with a
#'   field `defaults`: a list of the file's parameter values
#'   (`parameters`) and initial amounts (`initial`), each leaving out what
#'   the file does not give.
#' @seealso [write_sbml()], [reactions()]
#' @examplesIf requireNamespace("xml2", quietly = TRUE)
#' model <- read_sbml(tovi_example("gene_expression.xml"))
#' model
#' lna_trajectory(model, times = c(0, 5, 10))
#' counts <- simulate(model, times = 0:20, seed = 1)
#' fit <- lna_fit(model, counts)
#' coef(fit)
#' @export
read_sbml <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file))
    sbml_abort("'file' must be the path of an existing SBML file", "argument")
  sbml_require_xml2()
  document <- tryCatch(xml2::read_xml(file), error = function(e)
    sbml_abort(sprintf("read_sbml: '%s' is not an XML file: %s", file, conditionMessage(e))))
  translated <- sbml_translate(sbml_document(document))
  model <- do.call(reactions, c(translated$arguments, list(species = translated$species,
                                                           parameters = translated$parameters)))
  set_model_defaults(model, translated$defaults$parameters, translated$defaults$initial)
}

# ---------------------------------------------------------------------------
# Reading the XML

sbml_attribute <- function(node, name, default = NA_character_) {
  value <- xml2::xml_attr(node, name, default = default)
  if (is.na(value)) value else trimws(value)
}

sbml_flag <- function(node, name, default) {
  value <- sbml_attribute(node, name)
  if (is.na(value)) default else value %in% c("true", "1")
}

sbml_number <- function(node, name) {
  value <- sbml_attribute(node, name)
  if (is.na(value)) NA_real_ else suppressWarnings(as.numeric(value))
}

sbml_local_name <- function(node) sub("^.*:", "", xml2::xml_name(node))

# The id of an element, which every element that has one must carry.
sbml_id <- function(node, attribute = "id") {
  id <- sbml_attribute(node, attribute)
  if (is.na(id) || !nzchar(id))
    sbml_abort(sprintf("read_sbml: an element <%s> has no '%s'", sbml_local_name(node), attribute))
  id
}

sbml_elements <- function(node, path) xml2::xml_find_all(node, path)

# The file as plain lists: its level and version, compartments, species,
# parameters, function definitions, initial assignments, assignment rules
# and reactions, with every piece of MathML as an R call.
sbml_document <- function(document) {
  uris <- unname(as.character(xml2::xml_ns(document)))
  packages <- unique(sub("^http://www\\.sbml\\.org/sbml/level3/version[0-9]+/([^/]+)/.*$", "\\1",
                         grep("^http://www\\.sbml\\.org/sbml/level3/version[0-9]+/[^/]+/version",
                              uris, value = TRUE)))
  if (length(packages))
    sbml_refuse(sprintf("the SBML Level 3 package '%s'", packages[1]), "declared on <sbml>")
  xml2::xml_ns_strip(document)
  root <- xml2::xml_root(document)
  if (xml2::xml_name(root) != "sbml")
    sbml_abort("read_sbml: the file is not SBML: its root element is not <sbml>")
  level <- suppressWarnings(as.integer(sbml_attribute(root, "level")))
  version <- suppressWarnings(as.integer(sbml_attribute(root, "version")))
  if (is.na(level) || is.na(version) || !((level == 2L && version %in% 1:5) ||
                                           (level == 3L && version %in% 1:2)))
    sbml_refuse(sprintf("SBML Level %s Version %s", level, version),
                "only Level 2 Versions 1-5 and Level 3 Versions 1-2 are read")
  model <- xml2::xml_find_first(root, "./model")
  if (inherits(model, "xml_missing"))
    sbml_abort("read_sbml: the file holds no <model>")
  model_id <- sbml_attribute(model, "id", "")
  if (!is.na(sbml_attribute(model, "conversionFactor")))
    sbml_refuse("a conversion factor", sprintf("model '%s'", model_id))
  for (event in sbml_elements(model, "./listOfEvents/event"))
    sbml_refuse("an event", sprintf("event '%s'", sbml_attribute(event, "id", "")),
                "tovi models have no events yet")
  read_math <- function(node, where) {
    math <- xml2::xml_find_first(node, "./math")
    if (inherits(math, "xml_missing")) NULL else sbml_math(math, where)
  }

  functions <- list()
  for (f in sbml_elements(model, "./listOfFunctionDefinitions/functionDefinition")) {
    id <- sbml_id(f)
    where <- sprintf("function definition '%s'", id)
    lambda <- xml2::xml_find_first(f, "./math/lambda")
    if (inherits(lambda, "xml_missing"))
      sbml_abort(sprintf("read_sbml: %s holds no <lambda>", where))
    parts <- sbml_children(lambda)
    bvars <- parts[vapply(parts, sbml_local_name, "") == "bvar"]
    body <- parts[vapply(parts, sbml_local_name, "") != "bvar"]
    if (length(body) != 1L)
      sbml_abort(sprintf("read_sbml: %s must have one body", where))
    functions[[id]] <- list(arguments = vapply(bvars, function(b) trimws(xml2::xml_text(b)), ""),
                            body = sbml_math_node(body[[1]], where))
  }

  compartments <- list()
  for (compartment in sbml_elements(model, "./listOfCompartments/compartment")) {
    dimensions <- sbml_number(compartment, "spatialDimensions")
    compartments[[sbml_id(compartment)]] <- list(size = sbml_number(compartment, "size"),
                               dimensions = if (is.na(dimensions)) 3 else dimensions)
  }

  species <- list()
  for (s in sbml_elements(model, "./listOfSpecies/species")) {
    id <- sbml_id(s)
    if (!is.na(sbml_attribute(s, "conversionFactor")))
      sbml_refuse("a conversion factor", sprintf("species '%s'", id))
    species[[id]] <- list(
      compartment = sbml_id(s, "compartment"),
      amount = sbml_number(s, "initialAmount"),
      concentration = sbml_number(s, "initialConcentration"),
      only_substance = sbml_flag(s, "hasOnlySubstanceUnits", FALSE),
      boundary = sbml_flag(s, "boundaryCondition", FALSE),
      constant = sbml_flag(s, "constant", FALSE))
  }

  parameters <- list()
  for (p in sbml_elements(model, "./listOfParameters/parameter")) {
    parameters[[sbml_id(p)]] <- list(value = sbml_number(p, "value"))
  }

  initial_assignments <- list()
  for (a in sbml_elements(model, "./listOfInitialAssignments/initialAssignment")) {
    symbol <- sbml_id(a, "symbol")
    initial_assignments[[symbol]] <- read_math(a, sprintf("initial assignment to '%s'", symbol))
  }

  rules <- list()
  for (rule in sbml_elements(model, "./listOfRules/*")) {
    kind <- sbml_local_name(rule)
    variable <- sbml_attribute(rule, "variable", "")
    if (kind == "assignmentRule") {
      rules[[sbml_id(rule, "variable")]] <- read_math(rule, sprintf("assignment rule for '%s'", variable))
    } else if (kind == "rateRule") {
      sbml_refuse("a rate rule", sprintf("rate rule for '%s'", variable))
    } else if (kind == "algebraicRule") {
      sbml_refuse("an algebraic rule",
                  sprintf("algebraic rule '%s'", sbml_attribute(rule, "id",
                                                                sbml_attribute(rule, "metaid", ""))))
    } else {
      sbml_refuse(sprintf("the rule <%s>", kind), sprintf("rule for '%s'", variable))
    }
  }

  reactions <- lapply(sbml_elements(model, "./listOfReactions/reaction"), function(r) {
    id <- sbml_id(r)
    where <- sprintf("reaction '%s'", id)
    if (sbml_flag(r, "fast", FALSE))
      sbml_refuse("a fast reaction", where)
    references <- function(list_name) {
      out <- list()
      for (ref in sbml_elements(r, sprintf("./%s/*", list_name))) {
        s <- sbml_id(ref, "species")
        if (!inherits(xml2::xml_find_first(ref, "./stoichiometryMath"), "xml_missing"))
          sbml_refuse("a computed stoichiometry (stoichiometryMath)",
                      sprintf("species '%s' in %s", s, where))
        stoichiometry <- sbml_number(ref, "stoichiometry")
        if (is.na(stoichiometry)) {
          if (level == 3L)
            sbml_refuse("a species reference without a stoichiometry",
                        sprintf("species '%s' in %s", s, where))
          stoichiometry <- 1
        }
        denominator <- sbml_number(ref, "denominator")
        if (!is.na(denominator)) stoichiometry <- stoichiometry / denominator
        if (!is.finite(stoichiometry) || stoichiometry < 0 || stoichiometry != round(stoichiometry))
          sbml_refuse(sprintf("the non-integer stoichiometry %s", format(stoichiometry)),
                      sprintf("species '%s' in %s", s, where))
        out[[length(out) + 1L]] <- list(species = s, stoichiometry = stoichiometry,
                                        id = sbml_attribute(ref, "id"))
      }
      out
    }
    law <- xml2::xml_find_first(r, "./kineticLaw")
    if (inherits(law, "xml_missing"))
      sbml_abort(sprintf("read_sbml: %s has no kinetic law", where))
    locals <- list()
    for (p in sbml_elements(law, "./listOfParameters/parameter | ./listOfLocalParameters/localParameter"))
      locals[[sbml_id(p)]] <- sbml_number(p, "value")
    annotation <- NULL
    for (node in sbml_elements(r, "./annotation/*")) {
      if (sbml_local_name(node) == "reaction" &&
          identical(sbml_attribute(node, "xmlns:tovi"), sbml_tovi_namespace))
        annotation <- list(label = sbml_attribute(node, "label"),
                           mass_action = sbml_attribute(node, "massAction"))
    }
    list(id = id, where = where, reversible = sbml_flag(r, "reversible", TRUE),
         reactants = references("listOfReactants"), products = references("listOfProducts"),
         law = read_math(law, sprintf("the kinetic law of %s", where)), locals = locals,
         annotation = annotation)
  })
  names(reactions) <- vapply(reactions, function(r) r$id, "")

  list(level = level, version = version, compartments = compartments, species = species,
       parameters = parameters, functions = functions, initial_assignments = initial_assignments,
       rules = rules, reactions = reactions)
}

# The element children of a node (MathML's text between elements is space).
sbml_children <- function(node) {
  children <- xml2::xml_children(node)
  children[xml2::xml_type(children) == "element"]
}

sbml_math <- function(math, where) {
  children <- sbml_children(math)
  if (length(children) != 1L)
    sbml_abort(sprintf("read_sbml: the <math> of %s must hold one expression", where))
  sbml_math_node(children[[1]], where)
}

# The csymbols of SBML by the end of their definition URL.
sbml_csymbol <- function(node, where, applied) {
  url <- sbml_attribute(node, "definitionURL", "")
  kind <- sub("^.*/", "", url)
  if (kind == "time")
    sbml_refuse("the csymbol time", where, "rate laws cannot use time yet")
  if (kind == "delay")
    sbml_refuse("the csymbol delay", where)
  if (kind == "avogadro" && !applied)
    return(6.02214179e23)
  sbml_refuse(sprintf("the csymbol '%s'", url), where)
}

# One MathML element as an R call of SBML ids. Piecewise expressions become
# calls of `.piecewise` (value, condition, ..., otherwise) and calls of
# function definitions calls of `.call` with the function's id first; both
# are resolved later, as are abs() and the conditions.
sbml_math_node <- function(node, where) {
  name <- sbml_local_name(node)
  switch(name,
    ci = as.symbol(trimws(xml2::xml_text(node))),
    cn = sbml_cn(node, where),
    csymbol = sbml_csymbol(node, where, applied = FALSE),
    pi = pi,
    exponentiale = exp(1),
    true = TRUE,
    false = FALSE,
    semantics = sbml_math_node(sbml_children(node)[[1]], where),
    piecewise = {
      parts <- list()
      for (child in sbml_children(node)) {
        pieces <- lapply(sbml_children(child), sbml_math_node, where = where)
        kind <- sbml_local_name(child)
        if ((kind == "piece" && length(pieces) != 2L) || (kind == "otherwise" && length(pieces) != 1L) ||
            !kind %in% c("piece", "otherwise"))
          sbml_abort(sprintf("read_sbml: a malformed <piecewise> in %s", where))
        parts <- c(parts, pieces)
      }
      as.call(c(list(as.symbol(".piecewise")), parts))
    },
    apply = sbml_apply(node, where),
    sbml_refuse(sprintf("the MathML element <%s>", name), where))
}

sbml_cn <- function(node, where) {
  type <- sbml_attribute(node, "type", "real")
  parts <- xml2::xml_contents(node)
  texts <- trimws(xml2::xml_text(parts[xml2::xml_type(parts) == "text"]))
  texts <- texts[nzchar(texts)]
  numbers <- suppressWarnings(as.numeric(texts))
  base <- sbml_attribute(node, "base", "10")
  if (base != "10")
    sbml_refuse(sprintf("a number in base %s", base), where)
  value <- switch(type,
    real = , integer = if (length(numbers) == 1L) numbers else NA_real_,
    "e-notation" = if (length(numbers) == 2L) numbers[1] * 10^numbers[2] else NA_real_,
    rational = if (length(numbers) == 2L) numbers[1] / numbers[2] else NA_real_,
    sbml_refuse(sprintf("a number of type '%s'", type), where))
  if (!is.finite(value))
    sbml_refuse(sprintf("the number '%s'", paste(texts, collapse = " ")), where)
  value
}

# The R operators of MathML's arithmetic, comparisons and logic.
sbml_operators <- c(plus = "+", minus = "-", times = "*", divide = "/", power = "^", exp = "exp",
                    ln = "log", abs = "abs", eq = "==", neq = "!=", gt = ">", lt = "<",
                    geq = ">=", leq = "<=", and = "&", or = "|", xor = "xor", not = "!")

sbml_apply <- function(node, where) {
  children <- sbml_children(node)
  if (!length(children))
    sbml_abort(sprintf("read_sbml: an empty <apply> in %s", where))
  head <- children[[1]]
  operator <- sbml_local_name(head)
  rest <- children[-1]
  qualifiers <- vapply(rest, sbml_local_name, "") %in% c("logbase", "degree")
  qualifier <- if (any(qualifiers)) sbml_math(rest[qualifiers][[1]], where)
  arguments <- lapply(rest[!qualifiers], sbml_math_node, where = where)
  count <- length(arguments)
  arity <- function(ok) {
    if (!ok)
      sbml_abort(sprintf("read_sbml: <%s> with %d argument%s in %s", operator, count,
                         if (count == 1L) "" else "s", where))
  }
  fold <- function(op, empty) {
    if (!count) return(empty)
    Reduce(function(a, b) call(op, a, b), arguments)
  }
  if (operator == "ci")
    return(as.call(c(list(as.symbol(".call"), trimws(xml2::xml_text(head))), arguments)))
  if (operator == "csymbol")
    return(sbml_csymbol(head, where, applied = TRUE))
  if (!operator %in% c(names(sbml_operators), "log", "root"))
    sbml_refuse(sprintf("the MathML operator <%s>", operator), where)
  switch(operator,
    plus = fold("+", 0),
    times = fold("*", 1),
    and = { arity(count >= 1L); fold("&", TRUE) },
    or = { arity(count >= 1L); fold("|", FALSE) },
    xor = { arity(count >= 1L); fold("xor", FALSE) },
    minus = { arity(count %in% 1:2); as.call(c(list(as.symbol("-")), arguments)) },
    log = {
      arity(count == 1L)
      base <- if (is.null(qualifier)) 10 else qualifier
      call("/", call("log", arguments[[1]]), if (is.numeric(base)) log(base) else call("log", base))
    },
    root = {
      arity(count == 1L)
      degree <- if (is.null(qualifier)) 2 else qualifier
      if (identical(degree, 2)) call("sqrt", arguments[[1]])
      else call("^", arguments[[1]], if (is.numeric(degree)) 1 / degree else call("/", 1, degree))
    },
    {
      arity(count == (if (operator %in% c("exp", "ln", "abs", "not")) 1L else 2L))
      as.call(c(list(as.symbol(sbml_operators[[operator]])), arguments))
    })
}

# ---------------------------------------------------------------------------
# From the file's elements to the arguments of reactions()

# A name tovi accepts for an SBML id, not among `taken`.
sbml_tovi_name <- function(id, taken) {
  name <- id
  if (!grepl("^[A-Za-z]", name)) name <- paste0("x", name)
  if (name %in% reserved_names) name <- paste0(name, "_")
  name <- substr(name, 1L, 60L)
  candidate <- name
  i <- 1L
  while (candidate %in% taken) {
    i <- i + 1L
    candidate <- paste0(name, "_", i)
  }
  candidate
}

sbml_translate <- function(sbml) {
  species <- sbml$species
  compartments <- sbml$compartments
  parameters <- sbml$parameters
  rules <- sbml$rules
  assignments <- sbml$initial_assignments
  reaction_ids <- names(sbml$reactions)

  for (id in names(rules)) {
    if (id %in% names(compartments))
      sbml_refuse("a compartment whose size is set by a rule", sprintf("assignment rule for '%s'", id))
  }
  referenced <- unlist(lapply(sbml$reactions, function(r) {
    ids <- vapply(c(r$reactants, r$products), function(ref) ref$id, "")
    ids[!is.na(ids)]
  }))
  all_math <- c(unname(rules), unname(assignments), lapply(sbml$reactions, function(r) r$law),
                lapply(sbml$functions, function(f) f$body))
  used_in_math <- unique(unlist(lapply(all_math, function(e) if (!is.null(e)) all.names(e))))
  for (id in intersect(referenced, used_in_math))
    sbml_refuse("a species reference whose stoichiometry is used in math",
                sprintf("species reference '%s'", id))
  for (id in intersect(reaction_ids, used_in_math))
    sbml_refuse("a reaction's rate used in math", sprintf("reaction '%s'", id))

  # Species that reactions change are the state; the others are held at
  # their initial value.
  changed <- unique(unlist(lapply(sbml$reactions, function(r) {
    references <- Filter(function(ref) ref$stoichiometry > 0, c(r$reactants, r$products))
    vapply(references, function(ref) ref$species, "")
  })))
  for (id in changed) {
    s <- species[[id]]
    if (is.null(s))
      sbml_abort(sprintf("read_sbml: a reaction uses the species '%s', which the file does not define", id))
    if (!s$boundary && (s$constant || id %in% names(rules)))
      sbml_abort(sprintf(paste("read_sbml: species '%s' is changed by a reaction but is %s and",
                               "not a boundary species"), id,
                         if (s$constant) "constant" else "set by an assignment rule"))
  }
  dynamic <- names(species)[names(species) %in% changed & !vapply(species, function(s)
    s$boundary, TRUE)]
  dynamic <- setdiff(dynamic, names(rules))

  # tovi names for the state and the parameters, and the local parameters.
  taken <- character()
  name_of <- list()
  for (id in c(dynamic, setdiff(names(parameters), c(names(rules))))) {
    name_of[[id]] <- sbml_tovi_name(id, taken)
    taken <- c(taken, name_of[[id]])
  }
  global_ids <- c(names(species), names(compartments), names(parameters), names(sbml$functions),
                  reaction_ids)
  local_ids <- unlist(lapply(sbml$reactions, function(r) names(r$locals)))
  local_names <- list()
  for (r in sbml$reactions) {
    local_names[[r$id]] <- list()
    for (id in names(r$locals)) {
      wanted <- if (id %in% global_ids || sum(local_ids == id) > 1L) paste0(r$id, "_", id) else id
      local_names[[r$id]][[id]] <- sbml_tovi_name(wanted, taken)
      taken <- c(taken, local_names[[r$id]][[id]])
    }
  }

  # Parameters whose values go into numbers of the rate laws (a compartment
  # size, abs(), a piecewise condition, a value fixed by the initial state):
  # they are held at the file's values and must not be rate parameters too.
  held <- character()
  evaluate_held <- function(e) {
    held <<- union(held, all.vars(e))
    evaluate(e)
  }

  size_of <- function(id) {
    compartment <- compartments[[id]]
    if (is.null(compartment))
      sbml_abort(sprintf("read_sbml: the file uses the compartment '%s', which it does not define", id))
    if (!is.null(assignments[[id]]))
      return(evaluate_held(resolve(assignments[[id]], sprintf("initial assignment to '%s'", id))))
    if (compartment$dimensions == 0) return(1)
    if (!is.finite(compartment$size) || compartment$size <= 0)
      sbml_abort(sprintf("read_sbml: compartment '%s' has no positive size", id))
    compartment$size
  }
  in_amounts <- function(id) {
    s <- species[[id]]
    s$only_substance || compartments[[s$compartment]]$dimensions == 0
  }

  # Parameter values by tovi name, for evaluating what the file fixes.
  values <- list()
  for (id in names(parameters)) {
    if (!is.null(name_of[[id]]) && is.finite(parameters[[id]]$value))
      values[[name_of[[id]]]] <- parameters[[id]]$value
  }
  for (r in sbml$reactions) {
    for (id in names(r$locals)) {
      if (is.finite(r$locals[[id]])) values[[local_names[[r$id]][[id]]]] <- r$locals[[id]]
    }
  }

  # The initial amounts of the state (and of the other species), worked out
  # on demand; `pending` catches circular definitions.
  amounts <- new.env(parent = emptyenv())
  pending <- new.env(parent = emptyenv())
  initial_amount <- function(id) {
    if (!is.null(amounts[[id]])) return(amounts[[id]])
    if (isTRUE(pending[[id]]))
      sbml_abort(sprintf("read_sbml: the initial value of '%s' depends on itself", id))
    pending[[id]] <- TRUE
    on.exit(pending[[id]] <- FALSE)
    s <- species[[id]]
    size <- size_of(s$compartment)
    value <- if (!is.null(assignments[[id]]) || !is.null(rules[[id]])) {
      in_math <- evaluate(resolve(if (!is.null(rules[[id]])) rules[[id]] else assignments[[id]],
                                  sprintf("the initial value of '%s'", id)))
      if (in_amounts(id)) in_math else in_math * size
    } else if (is.finite(s$amount)) {
      s$amount
    } else if (is.finite(s$concentration)) {
      s$concentration * size
    } else {
      NA_real_
    }
    amounts[[id]] <- value
    value
  }
  # The value of a species held fixed as its symbol means it in math.
  fixed_species_value <- function(id) {
    s <- species[[id]]
    if (!is.null(assignments[[id]]))
      return(evaluate(resolve(assignments[[id]], sprintf("initial assignment to '%s'", id))))
    amount <- initial_amount(id)
    value <- if (in_amounts(id)) amount else if (is.finite(s$concentration) && !is.finite(s$amount))
      s$concentration else amount / size_of(s$compartment)
    if (!is.finite(value))
      sbml_abort(sprintf("read_sbml: species '%s' is held fixed but the file gives it no value", id))
    value
  }

  # A resolved expression's value at the file's parameter values and
  # initial amounts.
  evaluate <- function(e) {
    names <- all.vars(e)
    env <- new.env(parent = baseenv())
    env$.piecewise <- function(...) {
      parts <- list(...)
      while (length(parts) >= 2L) {
        if (isTRUE(parts[[2]])) return(parts[[1]])
        parts <- parts[-(1:2)]
      }
      if (length(parts)) parts[[1]] else NA_real_
    }
    for (name in names) {
      state <- dynamic[vapply(dynamic, function(id) identical(name_of[[id]], name), TRUE)]
      value <- if (length(state)) initial_amount(state) else values[[name]]
      if (is.null(value) || !is.finite(value))
        sbml_abort(sprintf(paste("read_sbml: the file gives no value for '%s', which an initial",
                                 "value, abs() or a piecewise condition needs"), name))
      assign(name, value, envir = env)
    }
    eval(e, env)
  }

  # An expression of SBML ids as an expression of the state's amounts, the
  # rate parameters and numbers. locals maps ids to what they stand for in
  # this scope (a kinetic law's parameters, a function's arguments).
  depth <- 0L
  resolve <- function(e, where, locals = list()) {
    if (is.numeric(e) || is.logical(e))
      return(e)
    if (is.symbol(e)) {
      id <- as.character(e)
      if (!is.null(locals[[id]])) return(locals[[id]])
      if (id %in% names(rules)) return(nested(rules[[id]], where))
      if (id %in% dynamic) {
        amount <- as.symbol(name_of[[id]])
        if (in_amounts(id)) return(amount)
        size <- size_of(species[[id]]$compartment)
        return(if (size == 1) amount else call("/", amount, size))
      }
      if (id %in% names(species)) return(fixed_species_value(id))
      if (id %in% names(compartments)) return(size_of(id))
      if (id %in% names(parameters)) {
        if (!is.null(assignments[[id]])) {
          value <- nested(assignments[[id]], where)
          if (any(all.vars(value) %in% unlist(name_of[dynamic]))) value <- evaluate_held(value)
          return(value)
        }
        return(as.symbol(name_of[[id]]))
      }
      sbml_abort(sprintf("read_sbml: %s uses '%s', which the file does not define", where, id))
    }
    head <- as.character(e[[1]])
    if (head == ".call") {
      id <- e[[2]]
      f <- sbml$functions[[id]]
      if (is.null(f))
        sbml_abort(sprintf("read_sbml: %s calls '%s', which is not a function definition", where, id))
      arguments <- lapply(as.list(e)[-(1:2)], resolve, where = where, locals = locals)
      if (length(arguments) != length(f$arguments))
        sbml_abort(sprintf("read_sbml: %s calls '%s' with %d arguments; it takes %d", where, id,
                           length(arguments), length(f$arguments)))
      return(nested(f$body, sprintf("function definition '%s'", id),
                    stats::setNames(arguments, f$arguments), only_locals = TRUE))
    }
    as.call(c(list(e[[1]]), lapply(as.list(e)[-1], resolve, where = where, locals = locals)))
  }
  # Rules and function definitions inside others, to a bounded depth so
  # that a circular definition ends with a message.
  nested <- function(e, where, locals = list(), only_locals = FALSE) {
    depth <<- depth + 1L
    on.exit(depth <<- depth - 1L)
    if (depth > 100L)
      sbml_abort(sprintf("read_sbml: %s is defined in terms of itself", where))
    if (only_locals) {
      unknown <- setdiff(all.vars(e), names(locals))
      if (length(unknown))
        sbml_abort(sprintf("read_sbml: %s uses '%s', which is not one of its arguments", where,
                           unknown[1]))
    }
    resolve(e, where, locals)
  }

  # abs() and piecewise conditions, evaluated now.
  state_names <- unlist(name_of[dynamic])
  constant_value <- function(e, construct, where) {
    reads <- intersect(all.vars(e), state_names)
    if (length(reads))
      sbml_refuse(sprintf("%s that reads the species '%s'", construct, reads[1]), where,
                  "tovi's rate laws cannot branch on the state")
    evaluate_held(e)
  }
  settle <- function(e, where) {
    if (is.logical(e))
      sbml_refuse("a logical value outside a piecewise condition", where)
    if (!is.call(e))
      return(e)
    head <- as.character(e[[1]])
    if (head == ".piecewise") {
      parts <- as.list(e)[-1]
      while (length(parts) >= 2L) {
        condition <- constant_value(parts[[2]], "a piecewise condition", where)
        if (!is.logical(condition) || length(condition) != 1L || is.na(condition))
          sbml_refuse("a piecewise condition that is not true or false", where)
        if (condition) return(settle(parts[[1]], where))
        parts <- parts[-(1:2)]
      }
      if (!length(parts))
        sbml_refuse("a piecewise expression with no true piece and no otherwise", where)
      return(settle(parts[[1]], where))
    }
    # abs() of the state stays in the law; of numbers and parameters alone it
    # is a number, since the parameters of a tovi model cannot be negative.
    if (head == "abs") {
      argument <- settle(e[[2]], where)
      if (any(all.vars(argument) %in% state_names))
        return(call("abs", argument))
      return(abs(evaluate_held(argument)))
    }
    if (head %in% sbml_operators[c("eq", "neq", "gt", "lt", "geq", "leq", "and", "or", "xor", "not")])
      sbml_refuse(sprintf("a comparison or logical operator ('%s') outside a piecewise condition",
                          head), where)
    as.call(c(list(e[[1]]), lapply(as.list(e)[-1], settle, where = where)))
  }

  # The reactions: tovi texts, labels and rate laws.
  arguments <- list()
  labels_taken <- character()
  in_texts <- character()
  add_reaction <- function(label, reactants, products, law, annotation) {
    text <- canonical_text(reactants, products)
    in_texts <<- union(in_texts, c(names(reactants), names(products)))
    constant <- if (!is.null(annotation) && !is.na(annotation$mass_action)) annotation$mass_action
    if (!is.null(constant) && identical(law, macroscopic_rate(list(constant = constant,
                                                                   reactants = reactants)))) {
      arguments[[length(arguments) + 1L]] <<- text
      names(arguments)[length(arguments)] <<- constant
      return(invisible())
    }
    if (!is.null(annotation)) label <- annotation$label
    if (!is.na(label)) {
      label <- sbml_tovi_name(label, labels_taken)
      labels_taken <<- c(labels_taken, label)
    }
    arguments[[length(arguments) + 1L]] <<- reaction(text, rate = law)
    names(arguments)[length(arguments)] <<- if (is.na(label)) "" else label
  }
  side <- function(references) {
    out <- stats::setNames(integer(), character())
    for (ref in references) {
      if (!(ref$species %in% dynamic) || ref$stoichiometry == 0) next
      name <- name_of[[ref$species]]
      out[name] <- sum(out[name], as.integer(ref$stoichiometry), na.rm = TRUE)
    }
    out
  }
  for (r in sbml$reactions) {
    locals <- lapply(local_names[[r$id]], as.symbol)
    where <- sprintf("the kinetic law of %s", r$where)
    if (is.null(r$law))
      sbml_abort(sprintf("read_sbml: %s has no kinetic law", r$where))
    law <- settle(resolve(r$law, where, locals), where)
    reactants <- side(r$reactants)
    products <- side(r$products)
    if (!length(reactants) && !length(products))
      next
    if (r$reversible && !sbml_nonnegative(law)) {
      parts <- sbml_split_difference(law)
      if (is.null(parts))
        sbml_refuse("a reversible kinetic law that is not a difference of a forward and a reverse rate",
                    r$where, "the rate of a tovi reaction must not be negative")
      add_reaction(paste0(r$id, "_forward"), reactants, products, parts$forward, NULL)
      add_reaction(paste0(r$id, "_reverse"), products, reactants, parts$reverse, NULL)
    } else {
      add_reaction(r$id, reactants, products, law, r$annotation)
    }
  }
  if (!length(arguments))
    sbml_abort("read_sbml: the file has no reaction that changes a species")

  # Rate parameters in the file's order; those held by abs() or a condition
  # must not also be free in a law.
  laws <- lapply(arguments, function(a) if (inherits(a, "tovi_reaction")) a$rate)
  constants <- names(arguments)[!vapply(arguments, inherits, TRUE, "tovi_reaction")]
  used <- unique(c(unlist(lapply(laws, all.vars)), constants))
  rate_parameters <- setdiff(used, in_texts)
  both <- intersect(held, rate_parameters)
  if (length(both))
    sbml_refuse(sprintf("the parameter '%s' in a rate law", both[1]),
                "read with the file's values",
                paste("it also sets a number of the rate laws (a compartment size, abs(), a",
                      "piecewise condition or a value of the initial state), which would not",
                      "follow a fitted value"))
  parameter_order <- c(unlist(name_of[setdiff(names(parameters), names(rules))]),
                       unlist(local_names))
  rate_parameters <- c(intersect(parameter_order, rate_parameters),
                       setdiff(rate_parameters, parameter_order))
  species_order <- unname(unlist(name_of[dynamic]))
  species_order <- species_order[species_order %in% in_texts]

  initial <- vapply(dynamic, initial_amount, 0)
  names(initial) <- unlist(name_of[dynamic])
  initial <- initial[species_order]
  defaults_parameters <- unlist(values[intersect(rate_parameters, names(values))])
  list(arguments = arguments, species = species_order, parameters = rate_parameters,
       defaults = list(parameters = if (length(defaults_parameters)) defaults_parameters,
                       initial = if (any(is.finite(initial))) initial[is.finite(initial)]))
}

# TRUE when a law cannot be negative for non-negative amounts and
# parameters: sums, products and quotients of them, of non-negative
# numbers, of exp(), sqrt() and abs(), and powers of such bases.
sbml_nonnegative <- function(e) {
  if (is.numeric(e)) return(e >= 0)
  if (is.symbol(e)) return(TRUE)
  head <- as.character(e[[1]])
  arguments <- as.list(e)[-1]
  switch(head,
         "(" = , "+" = , "*" = , "/" = , sqrt = all(vapply(arguments, sbml_nonnegative, TRUE)),
         "^" = sbml_nonnegative(arguments[[1]]),
         exp = , abs = TRUE,
         FALSE)
}

# A law written as forward - reverse, also inside products, quotients and
# parentheses: list(forward, reverse), or NULL when it has no such form.
sbml_split_difference <- function(e) {
  if (!is.call(e))
    return(NULL)
  head <- as.character(e[[1]])
  if (head == "(")
    return(sbml_split_difference(e[[2]]))
  if (head == "-" && length(e) == 3L)
    return(list(forward = e[[2]], reverse = e[[3]]))
  if (head %in% c("*", "/")) {
    inner <- sbml_split_difference(e[[2]])
    if (!is.null(inner))
      return(lapply(inner, function(part) call(head, part, e[[3]])))
    if (head == "*") {
      inner <- sbml_split_difference(e[[3]])
      if (!is.null(inner))
        return(lapply(inner, function(part) call("*", e[[2]], part)))
    }
  }
  NULL
}

# ---------------------------------------------------------------------------
# Writing

#' Write a model as an SBML file
#'
#' Writes a network model made by [reactions()] or [read_sbml()], or the
#' model of a fit with its estimates, as SBML Level 3 Version 1 core. The
#' file has one compartment of size 1 and every species in amounts
#' (`hasOnlySubstanceUnits`), so that its kinetic laws are the model's rate
#' laws as they are: the file describes the model at system size 1 (see
#' [read_sbml()] for how the scales map). Each reaction carries an
#' annotation with its tovi label and, for mass action, its rate constant,
#' so that [read_sbml()] gives back the same model: the same species,
#' reactions and rate laws, and therefore the same generated source, with
#' the values written as its defaults.
#'
#' Under mass action a reaction `2 A -> B` with rate constant `k` has the
#' kinetic law `k * A^2 / 2`, its macroscopic rate (see [reactions()]);
#' another tool simulating the file exactly would use the propensity
#' \eqn{k A^2 / 2}, where tovi uses \eqn{k A (A - 1) / 2}.
#'
#' @param model A model made by [reactions()] or [read_sbml()], or a fit
#'   made by [lna_fit()].
#' @param file Path of the file to write.
#' @param parameters Parameter values to write, named; they override the
#'   model's defaults by name. For a fit, the estimates and fixed values
#'   are the defaults.
#' @param initial Initial amounts to write, named by species; they override
#'   the model's defaults by name. For a fit whose model has none, the
#'   counts of the first row of the data divided by the system size.
#' @return `file`, invisibly.
#' @seealso [read_sbml()]
#' @examplesIf requireNamespace("xml2", quietly = TRUE)
#' lv <- reactions(birth = "prey -> 2 prey",
#'                 predation = "prey + predator -> 2 predator",
#'                 death = "predator -> 0")
#' file <- tempfile(fileext = ".xml")
#' write_sbml(lv, file, parameters = c(birth = 0.5, predation = 0.5, death = 0.3),
#'            initial = c(prey = 0.75, predator = 0.8))
#' back <- read_sbml(file)
#' identical(back$source, lv$source)
#' back$defaults
#' @export
write_sbml <- function(model, file, parameters = NULL, initial = NULL) {
  defaults <- list()
  if (inherits(model, "lna_fit")) {
    fit <- model
    model <- validate_tovi_model(fit$model, "model$model")
    defaults <- model$defaults
    estimates <- c(fit$coefficients, fit$fixed)
    defaults$parameters <- estimates[intersect(model$parameters, names(estimates))]
    if (is.null(defaults$initial))
      defaults$initial <- sbml_fit_initial(fit)
  } else {
    model <- check_model(model)
    defaults <- model$defaults
  }
  if (!identical(model$kind, "network"))
    sbml_abort("'model' holds hand-written LNA equations; only a network of reactions() can be written as SBML",
               "argument", arg = "model")
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file))
    sbml_abort("'file' must be the path of the file to write", "argument")
  values <- sbml_values(defaults$parameters, parameters, model$parameters, "parameters")
  amounts <- sbml_values(defaults$initial, initial, model$species, "initial")
  if (any(amounts < 0, na.rm = TRUE))
    sbml_abort("'initial' must hold non-negative amounts", "argument", arg = "initial")
  writeLines(sbml_text(model, values, amounts), file)
  invisible(file)
}

# The first row of a fit's first series, as amounts at system size 1.
sbml_fit_initial <- function(fit) {
  data <- data_frame_of(fit$data)
  first <- if ("series" %in% names(data)) data[data$series == data$series[1], , drop = FALSE] else data
  columns <- intersect(fit$model$species, names(first))
  row <- unlist(first[1L, columns, drop = TRUE]) / fit$system_size
  row <- stats::setNames(as.double(row), columns)
  row[is.finite(row)]
}

# Named values: the defaults, overridden by name by the values given.
sbml_values <- function(defaults, given, names, what) {
  values <- stats::setNames(rep(NA_real_, length(names)), names)
  if (length(defaults)) values[names(defaults)] <- defaults
  if (!is.null(given)) {
    if (!is.numeric(given) || is.null(names(given)) || anyNA(names(given)) ||
        !all(names(given) %in% names) || any(!is.finite(given)))
      sbml_abort(sprintf("'%s' must be finite values named by the model's %s (%s)", what,
                         if (what == "initial") "species" else "parameters",
                         paste(names, collapse = ", ")), "argument", arg = what)
    values[names(given)] <- given
  }
  values
}

# A number as SBML writes it, read back as the same double.
sbml_format_number <- function(x) sprintf("%.17g", x)

sbml_text <- function(model, values, amounts) {
  species <- model$species
  parameters <- model$parameters
  ids <- c(species, parameters)
  unique_id <- function(wanted) {
    id <- gsub("[^A-Za-z0-9_]", "_", wanted)
    candidate <- id
    i <- 1L
    while (candidate %in% ids) {
      i <- i + 1L
      candidate <- paste0(id, "_", i)
    }
    ids <<- c(ids, candidate)
    candidate
  }
  compartment <- unique_id("compartment")
  optional <- function(attribute, value) {
    if (is.na(value)) "" else sprintf(' %s="%s"', attribute, sbml_format_number(value))
  }
  out <- c('<?xml version="1.0" encoding="UTF-8"?>',
           '<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1">',
           '  <model id="tovi_model">',
           '    <listOfCompartments>',
           sprintf('      <compartment id="%s" spatialDimensions="3" size="1" constant="true"/>',
                   compartment),
           '    </listOfCompartments>',
           '    <listOfSpecies>',
           sprintf(paste0('      <species id="%s" compartment="%s"%s hasOnlySubstanceUnits="true"',
                          ' boundaryCondition="false" constant="false"/>'),
                   species, compartment, vapply(amounts, optional, "", attribute = "initialAmount")),
           '    </listOfSpecies>')
  if (length(parameters))
    out <- c(out, '    <listOfParameters>',
             sprintf('      <parameter id="%s"%s constant="true"/>', parameters,
                     vapply(values, optional, "", attribute = "value")),
             '    </listOfParameters>')
  out <- c(out, '    <listOfReactions>')
  for (r in seq_along(model$reactions)) {
    reaction <- model$reactions[[r]]
    label <- colnames(model$stoichiometry)[r]
    law <- macroscopic_rate(reaction)
    annotation <- sprintf('<tovi:reaction xmlns:tovi="%s"%s%s/>', sbml_tovi_namespace,
                          if (is.na(reaction$label)) "" else sprintf(' label="%s"', reaction$label),
                          if (is.null(reaction$constant)) "" else
                            sprintf(' massAction="%s"', reaction$constant))
    references <- function(tag, coefficients) {
      if (!length(coefficients)) return(character())
      c(sprintf('        <%s>', tag),
        sprintf('          <speciesReference species="%s" stoichiometry="%d" constant="true"/>',
                names(coefficients), as.integer(coefficients)),
        sprintf('        </%s>', tag))
    }
    modifiers <- setdiff(intersect(species, expression_names(law)),
                         c(names(reaction$reactants), names(reaction$products)))
    out <- c(out,
             sprintf('      <reaction id="%s" reversible="false" fast="false">', unique_id(label)),
             sprintf('        <annotation>%s</annotation>', annotation),
             references("listOfReactants", reaction$reactants),
             references("listOfProducts", reaction$products),
             if (length(modifiers))
               c('        <listOfModifiers>',
                 sprintf('          <modifierSpeciesReference species="%s"/>', modifiers),
                 '        </listOfModifiers>'),
             '        <kineticLaw>',
             sprintf('          <math xmlns="%s">', sbml_mathml_namespace),
             paste0('            ', sbml_mathml(law)),
             '          </math>',
             '        </kineticLaw>',
             '      </reaction>')
  }
  c(out, '    </listOfReactions>', '  </model>', '</sbml>')
}

# MathML of a checked rate expression, one line.
sbml_mathml <- function(e) {
  if (is.numeric(e))
    return(sprintf("<cn> %s </cn>", sbml_format_number(e)))
  if (is.symbol(e))
    return(sprintf("<ci> %s </ci>", as.character(e)))
  head <- as.character(e[[1]])
  arguments <- as.list(e)[-1]
  if (head == "(" || (head == "+" && length(arguments) == 1L))
    return(sbml_mathml(arguments[[1]]))
  operator <- c("+" = "plus", "-" = "minus", "*" = "times", "/" = "divide", "^" = "power",
                exp = "exp", log = "ln", sqrt = "root", abs = "abs")[[head]]
  paste0("<apply><", operator, "/>", paste(vapply(arguments, sbml_mathml, ""), collapse = ""),
         "</apply>")
}
