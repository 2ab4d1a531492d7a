#include "protocol/shape.h"

#include <stdexcept>

namespace velk::protocol::shape::packed {

// Written only by the sets' own initialisers, before main; read-only after.
const void* const* externals_of[max_sets] = {};

bool enroll(std::uint32_t id, const void* const* externals) {
    if (id == 0 || id >= max_sets || (externals_of[id] && externals_of[id] != externals))
        throw std::logic_error("generated table sets share a number, or it is out of range");
    externals_of[id] = externals;
    return true;
}

}  // namespace velk::protocol::shape::packed
