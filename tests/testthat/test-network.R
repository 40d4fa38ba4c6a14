# Reaction networks as text: what reactions() reads, how it orders species
# and parameters, and what it refuses before any C is written.

test_that("reactions() reads species, parameters, stoichiometry and orders", {
  gene <- reactions(transcription = "0 -> M", mrna_decay = "M -> 0",
                    translation = "M -> M + P", protein_decay = "P -> ")
  expect_s3_class(gene, "tovi_model")
  expect_identical(gene$species, c("M", "P"))
  expect_identical(gene$parameters, c("transcription", "mrna_decay", "translation",
                                      "protein_decay"))
  expect_identical(gene$neq, 7L)
  expect_identical(unname(gene$stoichiometry), rbind(c(1L, -1L, 0L, 0L), c(0L, 0L, 1L, -1L)))
  expect_identical(unname(gene$orders), c(0L, 1L, 1L, 1L))

  # Coefficients written as "2 A", "2A" or "2*A", and a species repeated on
  # one side, all give the same reaction.
  for (text in c("2 A -> B", "2A -> B", "2*A -> B", "A + A -> B")) {
    dimer <- reactions(k = text)
    expect_identical(unname(dimer$stoichiometry[, 1]), c(-2L, 1L), info = text)
    expect_identical(unname(dimer$orders), 2L, info = text)
  }

  # Explicit orders; a shared rate constant keeps one order when the
  # reactions agree and has none when they do not.
  sir <- reactions(infection = "S + I -> 2 I", recovery = "I -> R",
                   species = c("S", "I", "R"), parameters = c("recovery", "infection"))
  expect_identical(sir$parameters, c("recovery", "infection"))
  expect_identical(rownames(sir$stoichiometry), c("S", "I", "R"))
  shared <- reactions(k = "A -> B", k = "B -> C")
  expect_identical(shared$orders, c(k = 1L))
  mixed <- reactions(k = "A -> B", k = "2 B -> C")
  expect_identical(mixed$orders, c(k = NA_integer_))

  # Rate-law parameters come in order of appearance; those in no
  # mass-action reaction have no order.
  mm <- reactions(supply = "0 -> S", reaction("S -> P", rate = "vmax * S / (km + S)"),
                  decay = "P -> 0")
  expect_identical(mm$parameters, c("supply", "vmax", "km", "decay"))
  expect_identical(mm$orders, c(supply = 0L, vmax = NA, km = NA, decay = 1L))
  expect_identical(colnames(mm$stoichiometry), c("supply", "reaction2", "decay"))
})

test_that("print and format show species, reactions, parameters and stoichiometry", {
  mm <- reactions(supply = "0 -> S", reaction("S -> P", rate = "vmax * S / (km + S)"),
                  decay = "P -> 0")
  text <- format(mm)
  expect_identical(text[1], "<tovi model> 3 reactions, 2 species, 4 parameters")
  expect_true(any(grepl("^  reaction2 +S -> P +vmax \\* S/\\(km \\+ S\\)$", text)))
  expect_true(any(grepl("^  supply +0 -> S +supply$", text)))
  expect_true(any(grepl("vmax (no reaction order)", text, fixed = TRUE)))
  expect_true(any(grepl("decay (order 1)", text, fixed = TRUE)))
  expect_true("Stoichiometry:" %in% text)
  expect_output(print(mm), "Parameters: supply (order 0)", fixed = TRUE)
  expect_output(print(reaction("S -> P", rate = "vmax * S")), "S -> P  [rate: vmax * S]",
                fixed = TRUE)
})

test_that("an invalid model is an error that quotes the reaction", {
  # Each row: the reactions, and what the message must say.
  cases <- list(
    list(list(k = "A -> "), NULL),
    list(list(k = "A + -> B"), "in reaction k \"A + -> B\": a '+' has nothing on one side"),
    list(list(k = "1.5 A -> B"), "in reaction k \"1.5 A -> B\": the coefficient of A is 1.5; stoichiometric coefficients must be non-negative integers"),
    list(list(k = "-1 A -> B"), "\"-1 A -> B\": the coefficient of A is -1"),
    list(list(k = "A -> B -> C"), "\"A -> B -> C\": a reaction needs exactly one '->'"),
    list(list(k = "A = B"), "\"A = B\": a reaction needs exactly one '->'"),
    list(list(k = "A <-> B"), "only one direction '->' is allowed"),
    list(list(k = "0 -> 0"), "\"0 -> 0\": the reaction changes no species"),
    list(list(k = "A; system(\"x\") -> B"), "cannot read 'A; system(\"x\")' as a coefficient and a species"),
    list(list(k = "A -> if"), "species 'if' is a reserved word"),
    list(list(k = "A -> double"), "species 'double' is a reserved word"),
    list(list(k = "A -> time"), "species 'time' is a reserved word"),
    list(list(k = "_A -> B"), "species '_A' is not a valid name"),
    list(list(k = "a.b -> B"), "species 'a.b' is not a valid name"),
    list(list(`for` = "A -> B"), "in reaction for \"A -> B\": the name 'for' is a reserved word"),
    list(list("A -> B"), "in reaction 1 \"A -> B\": a mass-action reaction needs a name"),
    list(list(A = "A -> B"), "in reaction A \"A -> B\": 'A' names a species and cannot also be a rate constant"),
    list(list(reaction("A -> B", rate = "k * A + system('rm')")), "in reaction 1 \"A -> B\": the rate law calls system"),
    list(list(reaction("A -> B", rate = "k * A[1]")), "the rate law calls [;"),
    list(list(reaction("A -> B", rate = "k * A; k")), "must be a single expression"),
    list(list(reaction("A -> B", rate = "k * (A")), "is not an R expression"),
    list(list(reaction("A -> B", rate = "log(A, 2)")), "uses log(A, 2) with the wrong arguments"),
    list(list(reaction("A -> B", rate = "k * Inf")), "holds the number Inf; only finite numbers are allowed"),
    list(list(reaction("A -> B", rate = quote(k * A * "x"))), "holds \"x\", which is not a number"),
    list(list(reaction("A -> B", rate = "`a b` * A")), "uses 'a b', which is not a valid name"),
    list(list(reaction("A -> B", rate = "exp * A")), "uses 'exp', which is a reserved word"),
    list(list(k = "101 A -> B"), "at most 100 is supported")
  )
  # A reaction that only destroys (A -> nothing) is valid.
  expect_s3_class(reactions(k = "A -> "), "tovi_model")
  for (case in cases[-1]) {
    expect_error(do.call(reactions, case[[1]]), case[[2]], fixed = TRUE,
                 class = "tovi_error_model", info = case[[2]])
  }
  expect_refused(list(
    refused("model", "...", reactions(), "a model needs at least one reaction"),
    refused("argument", "...", reactions(k = 3),
            "reaction k must be a character string such as \"A -> B\" or a reaction()"),
    refused("argument", "species", reactions(k = "A -> B", species = c("B")), "'species' leaves out A"),
    refused("argument", "species", reactions(k = "A -> B", species = c("A", "B", "C")),
            "'species' names C, which no reaction uses"),
    refused("argument", "parameters", reactions(k = "A -> B", parameters = c("k", "k")),
            "'parameters' names k twice"),
    refused("argument", "text", reaction(c("A -> B", "B -> C")), "'text' must be one reaction"),
    refused("argument", "rate", reaction("A -> B", rate = list(1)),
            "'rate' must be a character string or a quoted")
  ))
})

test_that("the molecules method is refused, with the reason, for parameters without an order", {
  mm <- reactions(supply = "0 -> S", reaction("S -> P", rate = "vmax * S / (km + S)"),
                  decay = "P -> 0")
  data <- data.frame(time = 0:3, S = c(10, 12, 11, 9), P = c(0, 3, 5, 6))
  rates <- c(supply = 5, vmax = 2, km = 10, decay = 0.5)
  expect_true(is.finite(lna_loglik(mm, data, rates)))
  expect_error(lna_loglik(mm, data, rates, method = "molecules"),
               "vmax, km have no reaction order", fixed = TRUE)
  expect_error(lna_fit(mm, data, rates, method = "molecules"), "no reaction order")
})
