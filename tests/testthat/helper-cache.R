# Compiled models go to a cache folder of this test session, never to the
# user's own cache; parallel workers made here use the same folder.
options(tovi.cache_dir = file.path(tempdir(), "tovi-model-cache"))

# A two-worker PSOCK cluster on this session's library path and model cache,
# stopped when the test that made it ends.
local_cluster <- function(envir = parent.frame()) {
  cluster <- parallel::makePSOCKcluster(2)
  withr::defer(parallel::stopCluster(cluster), envir = envir)
  parallel::clusterCall(cluster, function(paths, cache) {
    .libPaths(paths)
    options(tovi.cache_dir = cache)
  }, .libPaths(), getOption("tovi.cache_dir"))
  cluster
}
