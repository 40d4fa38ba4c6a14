/* The hand-written LNA equations of the stiff chain: the test model. */
#include "stiff_chain.c"
