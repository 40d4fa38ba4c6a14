# Compiled models go to a cache folder of this test session, never to the
# user's own cache.
options(tovi.cache_dir = file.path(tempdir(), "tovi-model-cache"))
