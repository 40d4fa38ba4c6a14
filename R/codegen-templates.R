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

# The declarations with which a generated function reads the parameters
# and concentrations that its expressions name; (void) for an argument it
# does not read.
c_reads <- function(species, parameters, expressions) {
  names <- unique(unlist(lapply(expressions, expression_names)))
  p <- which(parameters %in% names)
  s <- which(species %in% names)
  c(if (!length(p)) "    (void) par;",
    if (!length(s)) "    (void) y;",
    sprintf("    const double k_%s = par[%d];", parameters[p], p - 1L),
    sprintf("    const double phi_%s = y[%d];", species[s], s - 1L))
}

# The lines of a generated function that writes one expression to each
# entry of an array: "    da[3] = ...;  /* comment */".
c_assignments <- function(array, expressions, comments, species, parameters) {
  if (!length(expressions))
    return(c(c_reads(species, parameters, list()), sprintf("    (void) %s;", array)))
  names <- c_names(species, parameters)
  values <- vapply(expressions, c_expression, "", names = names, USE.NAMES = FALSE)
  c(c_reads(species, parameters, expressions),
    sprintf("    %s[%d] = %s;  /* %s */", array, seq_along(expressions) - 1L, values, comments))
}

# The C names of the species and parameters for c_expression(), hashed.
c_names <- function(species, parameters) {
  list2env(as.list(c(stats::setNames(paste0("phi_", species), species),
                     stats::setNames(paste0("k_", parameters), parameters))),
           parent = emptyenv())
}
