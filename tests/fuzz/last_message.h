// last_message.h: a parse-error handler for the fuzz targets of the NET
// readers that keeps the last message, and the check that a reading that
// failed with cyclic_network said the cycle last.
#pragma once

#include <cstddef>
#include <string>

#include "bxapi.h"

namespace fuzz {

// The handler: its data is a std::string that receives each message.
inline void keep_last_message(size_t, const char* message, void* data)
{
    *static_cast<std::string*>(data) = message;
}

// A cycle ends the reading at the link that closes it: nothing is said
// after it, however long the chain that it closes.
inline bool cycle_is_said_last(bx_status_t code, const std::string& last)
{
    const std::string cycle = "creates a directed cycle";
    if (code != bx_error_cyclic_network) return true;
    return last.size() >= cycle.size() && last.compare(last.size() - cycle.size(), cycle.size(), cycle) == 0;
}

}  // namespace fuzz
