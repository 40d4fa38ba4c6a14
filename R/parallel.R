# Independent pieces of work (fits from several starts, profile points) go
# through future.apply, so future::plan() decides where they run: in this
# process, on this machine's cores, or on a cluster. Models travel to the
# workers and find their compiled code there.
parallel_lapply <- function(X, FUN, ...) {
  if (length(X) <= 1L)
    return(lapply(X, FUN, ...))
  future.apply::future_lapply(X, FUN, ..., future.seed = NULL)
}
