# Rate laws checked where they are used.
#
# Every integration of a generated model evaluates the rates of its
# reactions (tovi_rates, R/codegen-rates.R) at each state the solver accepts
# and at each output time: the LNA trajectories, the likelihoods and so the
# fits and posteriors, and the path sampler; exact simulation checks its
# propensities at every event. A rate that is not a finite number there,
# or is negative where the concentrations it reads are not, ends the native call with a condition of class
# "tovi_rate_law_fault" whose fields are the reaction (its index), the time
# and the value (src/lna/rate_laws.h), and with_rate_law_errors() makes
# of it the error of class "tovi_error_rate_law", a "tovi_error_model",
# whose fields name the reaction by its label.
#
# The library learns of a network's rates when model_symbols() resolves its
# symbols in a session (register_rate_laws()); a hand-written model
# (compile_model()) has no reactions to name and is integrated unchecked.

# Hands the library a model's rate function, found under the addresses of
# its LNA equations and of its path sampler's derivative, and whether the
# equations write every entry of their derivative vector.
register_rate_laws <- function(model, symbols) {
  if (is.null(symbols$rates))
    return(invisible())
  .Call(C_tovi_register_rate_laws, symbols$lna$address, symbols$sampler$address,
        symbols$rates$address, length(state_species(model)), reaction_labels(model),
        !is.null(symbols$writes_every_entry))
  invisible()
}

# The labels of a network's reactions, as it prints them.
reaction_labels <- function(model) colnames(model$stoichiometry)

# Evaluates expr, native work of model, with the failure of a rate law
# raised as the error of class "tovi_error_rate_law".
with_rate_law_errors <- function(expr, model) {
  withCallingHandlers(expr, tovi_rate_law_fault = function(fault) {
    stop(rate_law_condition(conditionMessage(fault), fault$reaction, fault$time, fault$value,
                            reaction_labels(model)))
  })
}

# The error of a rate law that failed: the library's message, the reaction
# (its index among labels), the time and the rate. The likelihood problems
# hand the same facts back as data (status "rate_law" of their outcome).
rate_law_condition <- function(message, reaction, time, value, labels) {
  tovi_condition("error", "model", message, subclass = "tovi_error_rate_law",
                 fields = list(reaction = labels[[reaction]], time = time, value = value))
}
