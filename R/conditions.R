# Conditions of the user-level functions.
#
# Every error of the R layer belongs to one small hierarchy, so that a
# caller can catch one kind and not another:
#
#   tovi_error
#     tovi_error_argument   an argument of the wrong type, length or value
#     tovi_error_model      a network or model that cannot be built or used
#       tovi_error_rate_law a rate that is negative or not finite at a state
#                           the LNA or a simulation reaches; fields
#                           `reaction` (its label), `time` and `value`
#     tovi_error_data       data that do not fit the model
#     tovi_error_cache      the cache of compiled models cannot be used
#     tovi_error_dependency a package that a function needs is not installed
#
# A condition also carries `arg`, the name of the argument it is about (NULL
# when it is about none).

# Stops with an error of class tovi_error_<kind>, below the more specific
# classes of `subclass` where there are any (tovi_error_sbml_unsupported
# under tovi_error_model).
# Further fields of the condition come in `...`.
tovi_stop <- function(kind, message, arg = NULL, subclass = NULL, ...) {
  stop(structure(
    class = c(subclass, paste0("tovi_error_", kind), "tovi_error", "error", "condition"),
    c(list(message = message, call = NULL, arg = arg), list(...))
  ))
}
