#include "services/sns/console.h"

#include "core/defaults.h"
#include "core/store.h"
#include "protocol/json.h"

#include <boost/json.hpp>

namespace velk::sns::console {

namespace bj = boost::json;

namespace {

bj::object empty_listing(const core::Request& request) {
    bj::object sms;
    if (auto phone = kit::console_param(request, "phoneNumber")) sms[*phone] = bj::array();
    bj::object o;
    o["region"] = kit::console_param(request, "region").value_or(std::string(core::kDefaultRegion));
    o["sms_messages"] = std::move(sms);
    return o;
}

}  // namespace

std::string empty_sms_listing(const core::Request& request) { return protocol::json::write(empty_listing(request)); }

core::Result<std::string> list_sms(core::sqlite::Connection& db, const core::Request& request) {
    bj::object answer = empty_listing(request);
    auto st = db.prepare(
        "SELECT phone_number, record FROM sms_messages WHERE (?1 IS NULL OR account_id = ?1) AND (?2 IS NULL OR "
        "region = ?2) AND (?3 IS NULL OR phone_number = ?3) ORDER BY seq");
    if (!st) return core::fail(st.error());
    st->bind(1, kit::console_param(request, "account"));
    st->bind(2, kit::console_param(request, "region"));
    st->bind(3, kit::console_param(request, "phoneNumber"));
    auto& sms = answer["sms_messages"].as_object();
    for (;;) {
        auto row = st->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        auto record = protocol::json::parse(st->column_text(1));
        if (!record) return core::fail(core::AwsError::receiver(500, "InternalFailure", "Invalid stored SMS record"));
        auto& list = sms[st->column_text(0)];
        if (!list.is_array()) list = bj::array();
        list.as_array().push_back(std::move(*record));
    }
    return protocol::json::write(answer);
}

core::Response sms_messages(const kit::ConsoleCall& call) {
    if (auto refused = kit::check_account_id(call.request)) return std::move(*refused);
    auto raw = call.store ? call.store->raw_connection(kRow.name) : nullptr;
    if (!raw) return kit::console_json(empty_sms_listing(call.request));
    auto listed = core::store::with_raw_connection(
        *raw, [&](core::sqlite::Connection& db) { return list_sms(db, call.request); });
    if (!listed) return kit::console_error(500, listed.error().message);
    return kit::console_json(std::move(*listed));
}

}  // namespace velk::sns::console
