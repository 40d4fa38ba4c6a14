# The generated C comes from the templates in inst/templates: C text with
# placeholders {{name}}, so that each template shows the shape of one part
# of a generated model. A placeholder alone on its line is replaced by a
# character vector of lines (which carry their own indentation); one inside
# a line by a single string. Every placeholder must be given and every
# value used, so that a template and its filler cannot drift apart.

fill_template <- function(name, values) {
  lines <- template_lines(name)
  pattern <- "\\{\\{([a-z_]+)\\}\\}"
  wanted <- unique(unlist(regmatches(lines, gregexpr(pattern, lines))))
  wanted <- gsub("[{}]", "", wanted)
  if (!setequal(wanted, names(values)))
    stop(sprintf("template %s and its values differ: %s", name,
                 paste(union(setdiff(wanted, names(values)), setdiff(names(values), wanted)),
                       collapse = ", ")), call. = FALSE)
  whole <- grepl("^\\{\\{[a-z_]+\\}\\}$", lines)
  out <- as.list(lines)
  for (i in which(whole))
    out[[i]] <- as.character(values[[gsub("[{}]", "", lines[i])]])
  for (i in which(!whole & grepl(pattern, lines))) {
    for (key in wanted)
      out[[i]] <- gsub(sprintf("{{%s}}", key), paste(values[[key]], collapse = ""), out[[i]],
                       fixed = TRUE)
  }
  unlist(out, use.names = FALSE)
}

# The lines of a template of the installed package, read once per session.
template_lines <- function(name) {
  key <- paste0("template:", name)
  if (is.null(the[[key]])) {
    path <- system.file("templates", name, package = "tovi", mustWork = TRUE)
    the[[key]] <- readLines(path, warn = FALSE)
  }
  the[[key]]
}

# A static const C array of ints or doubles, sixteen values a line. C has
# no empty arrays: an empty table holds one unused 0.
c_table <- function(name, values, type = c("int", "double")) {
  type <- match.arg(type)
  text <- if (type == "int") as.character(as.integer(values)) else
    vapply(values, c_number, "", USE.NAMES = FALSE)
  if (!length(text)) text <- if (type == "int") "0" else "0.0"
  rows <- split(text, (seq_along(text) - 1L) %/% 16L)
  body <- paste0("    ", vapply(rows, paste, "", collapse = ", "))
  c(sprintf("static const %s %s[%d] = {", type, name, length(text)),
    paste0(body, c(rep(",", length(body) - 1L), "")), "};")
}

# The declarations with which a generated function reads the parameters,
# inputs and concentrations that its expressions name; (void) for an
# argument it does not read. Input i (1-based) of a model is affine in the
# time t within each piece of its schedule, u = value + slope (t - start),
# with its three numbers after the parameters in par (see input_slots()).
c_reads <- function(species, parameters, expressions, inputs = character()) {
  names <- unique(unlist(lapply(expressions, expression_names)))
  p <- which(parameters %in% names)
  s <- which(species %in% names)
  u <- which(inputs %in% names)
  slot <- length(parameters) + 3L * (u - 1L)
  c(if (!length(p) && !length(u)) "    (void) par;",
    if (!length(s)) "    (void) y;",
    if (!length(u) && !("time" %in% names)) "    (void) t;",
    sprintf("    const double k_%s = par[%d];", parameters[p], p - 1L),
    sprintf("    const double u_%s = par[%d] + par[%d] * (t - par[%d]);", inputs[u], slot,
            slot + 1L, slot + 2L),
    sprintf("    const double phi_%s = y[%d];", species[s], s - 1L))
}

# The lines of a generated function that writes one expression to each
# entry of an array: "    da[3] = ...;  /* comment */".
c_assignments <- function(array, expressions, comments, species, parameters,
                          inputs = character()) {
  if (!length(expressions))
    return(c(c_reads(species, parameters, list()), sprintf("    (void) %s;", array)))
  names <- c_names(species, parameters, inputs)
  values <- vapply(expressions, c_expression, "", names = names, USE.NAMES = FALSE)
  c(c_reads(species, parameters, expressions, inputs),
    sprintf("    %s[%d] = %s;  /* %s */", array, seq_along(expressions) - 1L, values, comments))
}

# The C names of the species, parameters, inputs and the time for
# c_expression(), hashed.
c_names <- function(species, parameters, inputs = character()) {
  list2env(as.list(c(stats::setNames(paste0("phi_", species), species),
                     stats::setNames(paste0("k_", parameters), parameters),
                     stats::setNames(paste0("u_", inputs), inputs), time = "t")),
           parent = emptyenv())
}
