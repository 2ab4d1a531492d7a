// IAM's operation table and the two steps of its awsQuery entry.
#pragma once

#include "core/request.h"
#include "kit/call.h"

namespace velk::protocol::kit {
template <class State>
struct Table;
}

namespace velk::iam {
class IamService;
}

namespace velk::iam::model {

velk::kit::Call resolve(const core::Request& request);
core::Response answer(IamService& s, const core::RequestContext& ctx, const velk::kit::Call& call);

const protocol::kit::Table<IamService>& operation_table();

}  // namespace velk::iam::model
