// A record's solver messages as the lines the solver prints for them.
#pragma once

#include <string>
#include <vector>

#include "solver/outcome.h"

namespace tovi::test {

inline std::vector<std::string> message_lines(const std::vector<tovi::SolverMessage>& messages)
{
    std::vector<std::string> lines;
    tovi::append_message_lines(messages, lines);
    return lines;
}

}  // namespace tovi::test
