# Conditions of the user-level functions.
#
# Every error of the R layer belongs to one small hierarchy, so that a
# caller can catch one kind and not another:
#
#   tovi_error
#     tovi_error_argument   an argument of the wrong type, length or value
#     tovi_error_model      a network or model that cannot be built or used
#     tovi_error_data       data that do not fit the model
#     tovi_error_cache      the cache of compiled models cannot be used
#
# A condition also carries `arg`, the name of the argument it is about (NULL
# when it is about none).

# Stops with an error of class tovi_error_<kind>.
tovi_stop <- function(kind, message, arg = NULL) {
  stop(structure(
    class = c(paste0("tovi_error_", kind), "tovi_error", "error", "condition"),
    list(message = message, call = NULL, arg = arg)
  ))
}
