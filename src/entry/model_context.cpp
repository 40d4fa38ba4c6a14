#include "model_context.h"

#include "host.h"

namespace tovi {

void announce_method(int method)
{
    switch (method) {
    case method_molecules:
        console_printf("Restarting Method - Molecules\n");
        break;
    case method_concentrations:
        console_printf("Restarting Method - Concentrations\n");
        break;
    case method_non_restarting:
        console_printf("Non-Restarting Method\n");
        break;
    default:
        // Code 3 is announced like an unknown code but still evaluated.
        console_printf("Please specify a valid method\n");
        break;
    }
}

}  // namespace tovi
