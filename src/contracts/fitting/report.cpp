// The result lists of a fit, on the R side.

#include "contracts/fitting/report.h"

namespace tovi {

SEXP alloc_report(int npar, bool with_limits, ReportSlots* slots)
{
    const int length = with_limits ? 3 : 1;
    SEXP list = PROTECT(Rf_allocVector(VECSXP, length));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, length));
    // Every vector is put into the list as soon as it exists, which protects it.
    double** targets[3] = {&slots->uc, &slots->es, &slots->lc};
    const char* labels[3] = {"UC", "ES", "LC"};
    *slots = ReportSlots{};
    for (int k = 0; k < length; ++k) {
        const int which = with_limits ? k : 1;
        SEXP values = Rf_allocVector(REALSXP, npar);
        SET_VECTOR_ELT(list, k, values);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[which]));
        *targets[which] = REAL(values);
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

}  // namespace tovi
