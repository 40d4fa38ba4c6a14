// R's BLAS and LAPACK with the hidden lengths of character arguments passed
// as gfortran expects them: FCONE follows every character argument of a
// call. R versions without those lengths define no FCONE, and it stands for
// nothing there.
#pragma once

#define USE_FC_LEN_T
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif
