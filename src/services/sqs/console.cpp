#include "services/sqs/console.h"

#include "core/clock.h"
#include "core/defaults.h"
#include "core/store.h"
#include "protocol/json.h"
#include "protocol/scalars.h"

#include <boost/json.hpp>

namespace velk::sqs::console {

namespace bj = boost::json;

namespace {

bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

core::AwsError stored_error(std::string_view message) {
    return core::AwsError::receiver(500, "InternalFailure", std::string(message));
}

// Seconds of a millisecond count, truncating toward zero.
std::int64_t seconds(std::int64_t ms) { return ms / 1000; }

}  // namespace

QueueFilter queue_filter(std::string_view url) {
    std::string_view path = url;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = url.substr(scheme + 3);
        auto slash = rest.find('/');
        path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        path = path.substr(0, path.find_first_of("?#"));
    }
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    QueueFilter f;
    auto last = path.rfind('/');
    if (last == std::string_view::npos) {
        f.name = std::string(path);
        return f;
    }
    f.name = std::string(path.substr(last + 1));
    std::string_view before = path.substr(0, last);
    auto prev = before.rfind('/');
    f.account_id = std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
    return f;
}

core::Result<std::string> list_messages(core::sqlite::Connection& db, const core::Request& request,
                                        std::string_view endpoint, std::int64_t now_ms) {
    auto account = kit::console_param(request, "account");
    auto region = kit::console_param(request, "region");
    auto queue_url = kit::console_param(request, "QueueUrl");
    std::optional<QueueFilter> filter;
    if (queue_url) filter = queue_filter(*queue_url);

    // A queue being deleted, and the messages a purge took, are listed no
    // more, as no receive or count sees them, while the background removes
    // them from the disk.
    auto queues = db.prepare(
        "SELECT id, account_id, region, name, attributes, COALESCE(purged_through, 0) FROM queues WHERE deleted = 0 "
        "ORDER BY id");
    if (!queues) return core::fail(queues.error());
    auto messages = db.prepare(
        "SELECT m.seq, m.message_id, COALESCE(b.body, m.body), m.md5, COALESCE(b.attrs, m.attrs), m.md5_attrs, "
        "m.sent_at, m.visible_at, m.receive_count, m.first_received_at, m.group_id, m.dedup_id, m.trace_header, "
        "m.sender_id FROM messages AS m LEFT JOIN message_bodies AS b ON b.id = m.body_id WHERE m.queue_id = ?1 "
        "AND m.seq > ?2 ORDER BY m.seq");
    if (!messages) return core::fail(messages.error());

    bj::object listing;
    for (;;) {
        auto row = queues->step();
        if (!row) return core::fail(row.error());
        if (!*row) break;
        std::int64_t id = queues->column_int64(0);
        std::string queue_account = queues->column_text(1);
        std::string queue_region = queues->column_text(2);
        std::string name = queues->column_text(3);
        if (account && *account != queue_account) continue;
        if (region && *region != queue_region) continue;
        if (filter && (filter->name != name || (filter->account_id && *filter->account_id != queue_account)))
            continue;
        auto attributes = protocol::json::parse(queues->column_text(4));
        if (!attributes) return core::fail(stored_error("Invalid stored queue attributes"));
        bool fifo = false;
        if (attributes->is_object()) {
            const auto* f = attributes->as_object().if_contains("FifoQueue");
            fifo = f && f->is_string() && f->as_string() == "true";
        }
        bj::array list;
        messages->reset();
        messages->bind(1, id);
        messages->bind(2, queues->column_int64(5));
        for (;;) {
            auto m = messages->step();
            if (!m) return core::fail(m.error());
            if (!*m) break;
            auto attrs = protocol::json::parse(messages->column_text(4));
            if (!attrs) return core::fail(stored_error("Invalid stored message attributes"));
            auto text_or_null = [&](int i) -> bj::value {
                if (messages->is_null(i)) return nullptr;
                return bj::value(protocol::utf8::lossy(messages->column_text(i)));
            };
            std::int64_t seq = messages->column_int64(0);
            std::int64_t sent_at = messages->column_int64(6);
            std::int64_t visible_at = messages->column_int64(7);
            bj::object a;
            if (!messages->is_null(12)) a["AWSTraceHeader"] = protocol::utf8::lossy(messages->column_text(12));
            a["SenderId"] = protocol::utf8::lossy(messages->column_text(13));
            a["SentTimestamp"] = std::to_string(sent_at);
            bj::object o;
            o["Attributes"] = std::move(a);
            o["Body"] = protocol::utf8::lossy(messages->column_text(2));
            o["FirstReceiveTimestamp"] =
                messages->is_null(9) ? bj::value(nullptr) : bj::value(seconds(messages->column_int64(9)));
            o["IsVisible"] = visible_at <= now_ms;
            o["MD5OfBody"] = protocol::utf8::lossy(messages->column_text(3));
            o["MD5OfMessageAttributes"] = text_or_null(5);
            o["MessageAttributes"] = std::move(*attrs);
            o["MessageDeduplicationId"] = text_or_null(11);
            o["MessageGroupId"] = text_or_null(10);
            o["MessageId"] = protocol::utf8::lossy(messages->column_text(1));
            o["ReceiveCount"] = messages->column_int64(8);
            o["SentTimestamp"] = seconds(sent_at);
            if (fifo) {
                std::string digits = std::to_string(seq);
                if (digits.size() < 18) digits.insert(0, 18 - digits.size(), '0');
                o["SequenceNumber"] = digits;
            } else {
                o["SequenceNumber"] = nullptr;
            }
            o["VisibleAt"] = seconds(visible_at);
            list.push_back(std::move(o));
        }
        std::string key = queue_url ? *queue_url : std::string(endpoint) + "/" + queue_account + "/" + name;
        auto& by_account = listing[queue_account];
        if (!by_account.is_object()) by_account = bj::object();
        auto& by_region = by_account.as_object()[queue_region];
        if (!by_region.is_object()) by_region = bj::object();
        by_region.as_object()[key] = std::move(list);
    }
    bj::object answer;
    answer["messages"] = std::move(listing);
    return protocol::json::write(answer);
}

core::Response messages(const kit::ConsoleCall& call) {
    if (auto refused = kit::check_account_id(call.request)) return std::move(*refused);
    auto raw = call.store ? call.store->raw_connection(kRow.name) : nullptr;
    if (!raw) return kit::console_json(R"({"messages":{}})");
    auto host = call.request.header("host");
    std::string endpoint = "http://" + (host && printable(*host) ? std::string(*host)
                                        : !call.authority.empty() ? std::string(call.authority)
                                                                  : "localhost:" + std::string(core::kDefaultPortText));
    auto listed = core::store::with_raw_connection(*raw, [&](core::sqlite::Connection& db) {
        return list_messages(db, call.request, endpoint, core::clock::now_ms());
    });
    if (!listed) return kit::console_error(500, listed.error().message);
    return kit::console_json(std::move(*listed));
}

}  // namespace velk::sqs::console
