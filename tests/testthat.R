library(testthat)
library(tovi)

test_check("tovi")
