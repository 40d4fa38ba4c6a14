# Help pages and NAMESPACE from the roxygen2 blocks in R/ (make docs).
#
# The package's code is sourced as roxygen2::load_source() sources it, but
# its dependencies are only loaded, not attached as load_source() attaches
# them: attaching adaptMCMC attaches its own Depends, Matrix among them,
# which turns base generics such as print(), format() and summary() into S4
# generics, and roxygen2 then exports the package's methods of them as
# plain functions instead of registering them.
load_code <- function(path) {
  env <- new.env(parent = globalenv())
  methods::setPackageName("roxygen_devtest", env)
  deps <- desc::desc_get_deps(path)
  for (package in deps$package[deps$type %in% c("Depends", "Imports") & deps$package != "R"])
    loadNamespace(package)
  files <- sort(list.files(file.path(path, "R"), "[.][Rr]$", full.names = TRUE), method = "radix")
  for (file in files) sys.source(file, envir = env, keep.source = FALSE)
  env
}
roxygen2::roxygenise(load_code = load_code)
