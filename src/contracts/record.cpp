// The record's checked settings, shared by calclik and runmodel.

#include "contracts/contracts.h"

namespace tovi {

// The fields are stored one at a time, so a rejected atol throws with rtol already written.
void check_tolerances(const ArgumentChecker& check, SEXP rtol, SEXP atol, model_context& record)
{
    record.rtol = check.tolerance(rtol, "rtol");
    record.atol = check.tolerance(atol, "atol");
}

void check_observations(const ArgumentChecker& check, SEXP neq, SEXP data, SEXP nrows,
                        SEXP stride, model_context& record)
{
    // All four values pass their joint check before the record changes. The stored data pointer
    // still refers to the R vector, not a copy.
    const ObservationMatrix observations =
        check_observation_matrix(check, neq, data, nrows, stride);
    record.data = observations.data;
    record.nrows = observations.nrows;
    record.stride = observations.stride;
    record.neq = observations.neq;
}

}  // namespace tovi
