#include "services/s3/wire.h"

#include "services/s3/rules.h"

namespace velk::s3::wire {

core::Result<BucketRow> load_bucket(core::sqlite::Connection& db, const std::string& name,
                                    const std::optional<std::string>& expected_owner) {
    auto b = VELK_TRY(store::find_bucket(db, name));
    if (!b) return core::fail(errors::no_such_bucket(name));
    if (expected_owner && *expected_owner != b->account_id) return core::fail(errors::access_denied());
    return std::move(*b);
}

}  // namespace velk::s3::wire
