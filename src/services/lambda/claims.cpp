#include "services/lambda/row.h"

namespace velk::lambda {

bool claims(const core::Request& request) {
    return request.path.starts_with("/2015-03-31/") || request.path.starts_with("/2017-03-31/tags/") ||
           request.path.starts_with("/velk-api/lambda/");
}

}  // namespace velk::lambda
