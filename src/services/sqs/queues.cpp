// Queue operations: CreateQueue, DeleteQueue, GetQueueUrl, ListQueues,
// PurgeQueue, GetQueueAttributes, SetQueueAttributes.
#include "core/clock.h"
#include "services/sqs/operations.h"
#include "services/sqs/rules.h"

#include <fmt/format.h>

namespace velk::sqs::service {

namespace {

QueueLookup lookup_on(storage::Db& db) {
    return [&db](const std::string& account, const std::string& region, const std::string& name) {
        return storage::find_queue(db, account, region, name);
    };
}

bool is_recognised_attribute_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "Policy",
        "FifoQueue",
        "DelaySeconds",
        "RedrivePolicy",
        "KmsMasterKeyId",
        "VisibilityTimeout",
        "MaximumMessageSize",
        "RedriveAllowPolicy",
        "DeduplicationScope",
        "FifoThroughputLimit",
        "SqsManagedSseEnabled",
        "LastModifiedTimestamp",
        "MessageRetentionPeriod",
        "ContentBasedDeduplication",
        "KmsDataKeyReusePeriodSeconds",
        "ReceiveMessageWaitTimeSeconds",
        "CreatedTimestamp",
        "QueueArn",
    };
    for (auto n : kNames)
        if (n == name) return true;
    return name.size() >= 11 && name.starts_with("Approximate");
}

}  // namespace

core::Result<QueueRow> find_queue_by_url(storage::Db& db, const core::RequestContext& ctx, std::string_view url) {
    auto address = parse_queue_url(url, ctx.account_id);
    auto q = VELK_TRY(storage::find_queue(db, address.account_id, ctx.region, address.name));
    if (!q) return core::fail(non_existent_queue());
    return std::move(*q);
}

core::Result<StringMap> queue_attributes_view(storage::Db& db, const QueueRow& queue,
                                              std::optional<std::int64_t>* expired_before) {
    auto now = core::clock::now_ms();
    auto retention = queue_attribute_int(queue, "MessageRetentionPeriod");
    StringMap view{{"VisibilityTimeout", "30"},
                   {"MaximumMessageSize", "262144"},
                   {"MessageRetentionPeriod", "345600"},
                   {"DelaySeconds", "0"},
                   {"ReceiveMessageWaitTimeSeconds", "0"}};
    for (const auto& [k, v] : queue.attributes) view[k] = v;
    if (queue.is_fifo()) {
        view.try_emplace("FifoQueue", "true");
        view.try_emplace("ContentBasedDeduplication", "false");
        view.try_emplace("DeduplicationScope", "queue");
        view.try_emplace("FifoThroughputLimit", "perQueue");
    }
    view["QueueArn"] = queue_arn(queue.region, queue.account_id, queue.name);
    view["CreatedTimestamp"] = std::to_string(queue.created_at);
    view["LastModifiedTimestamp"] = std::to_string(queue.modified_at);
    auto counts = VELK_TRY(storage::count_messages(db, queue.id, now, now - retention * 1000));
    if (expired_before && counts.expired > 0) *expired_before = now - retention * 1000;
    view["ApproximateNumberOfMessages"] = std::to_string(counts.visible);
    view["ApproximateNumberOfMessagesNotVisible"] = std::to_string(counts.in_flight);
    view["ApproximateNumberOfMessagesDelayed"] = std::to_string(counts.delayed);
    return view;
}

core::Result<model::CreateQueueResult> create_queue(ServiceState& s, const core::RequestContext& ctx,
                                                    model::CreateQueueRequest req) {
    VELK_TRY(check_queue_name(req.queue_name));
    auto fifo_attr = req.attributes.find("FifoQueue");
    bool fifo = fifo_attr != req.attributes.end() && fifo_attr->second == "true";
    if (fifo != is_fifo_name(req.queue_name))
        return core::fail(invalid_parameter_value(
            "The name of a FIFO queue can only include alphanumeric characters, hyphens, or underscores, must end "
            "with .fifo suffix and be 1 to 80 in length."));
    return transact(s, [&](storage::Db& db) -> core::Result<model::CreateQueueResult> {
        auto validated = VELK_TRY(validate_queue_attributes(req.attributes, fifo, lookup_on(db)));
        auto existing = VELK_TRY(storage::find_queue(db, ctx.account_id, ctx.region, req.queue_name));
        if (existing) {
            const auto& q = *existing;
            for (const auto& [name, value] : validated) {
                if (queue_attribute(q, name) != value)
                    return core::fail(core::AwsError::sender_owned(
                        400, "QueueAlreadyExists",
                        fmt::format("A queue already exists with the same name and a different value for attribute {}",
                                    name)));
            }
            return model::CreateQueueResult{queue_url(ctx.endpoint, q.account_id, q.name)};
        }
        StringMap stored;
        merge_queue_attributes(stored, std::move(validated));
        VELK_TRY(storage::insert_queue(db, ctx.account_id, ctx.region, req.queue_name, string_map_to_json(stored),
                                       string_map_to_json(req.tags), core::clock::now_seconds()));
        return model::CreateQueueResult{queue_url(ctx.endpoint, ctx.account_id, req.queue_name)};
    });
}

namespace {

// One piece of what a marked queue's emptying has left, in a transaction of
// its own: at most `rows` rows; how many it deleted, 0 once it is done (the
// deleted queue's row is then gone, or the purge's mark).
core::Result<std::int64_t> empty_piece(core::store::ServiceDb& db, const storage::CutEmptying& e, std::int64_t rows) {
    return db.with_transaction([&](storage::Db& c) -> core::Result<std::int64_t> {
        if (e.deleted) return storage::delete_queue_some(c, e.queue_id, rows);
        auto n = VELK_TRY(storage::purge_some(c, e.queue_id, *e.purged_through, rows));
        if (n == 0) VELK_TRY(storage::purge_done(c, e.queue_id, *e.purged_through));
        return n;
    });
}

// The whole emptying, in pieces that each fit in the space reserve.
core::Result<void> finish_emptying(core::store::ServiceDb& db, const storage::CutEmptying& e) {
    return core::store::ServiceDb::delete_in_pieces([&](std::int64_t rows) { return empty_piece(db, e, rows); });
}

// At most `pieces` pieces of it; whether it is done.
core::Result<bool> empty_some(core::store::ServiceDb& db, const storage::CutEmptying& e, int pieces) {
    for (int piece = 0; piece < pieces; ++piece)
        if (VELK_TRY(empty_piece(db, e, core::store::ServiceDb::kRowsPerPiece)) == 0) return true;
    return false;
}

// How many pieces a DeleteQueue or PurgeQueue runs before it answers: a
// small queue is gone from the disk by then, as it was when either call
// was one statement; a large one takes no longer to answer than these.
constexpr int kPiecesBeforeAnswer = 10;

// A queue just marked deleted or purged: emptied before the answer on a
// tight disk, so that the room it held is free when the answer comes;
// otherwise its first pieces now and the rest by the background pass. The
// call has done what it answers once the mark is stored: a piece that
// fails here is left to the background too.
core::Result<void> empty_marked(ServiceState& s, const storage::CutEmptying& e) {
    if (s.db->wants_room()) {
        auto r = finish_emptying(*s.db, e);
        if (!r) s.emptying.store(true);
        return r;
    }
    auto done = empty_some(*s.db, e, kPiecesBeforeAnswer);
    if (!done || !*done) s.emptying.store(true);
    return {};
}

}  // namespace

core::Result<void> finish_emptyings(core::store::ServiceDb& db) {
    core::store::FreeingScope frees;
    auto marked = VELK_TRY(db.with_read([](storage::Db& c) { return storage::cut_emptyings(c); }));
    for (const auto& e : marked) VELK_TRY(finish_emptying(db, e));
    return {};
}

core::Result<void> finish_cut_emptyings(core::store::ServiceDb& db) {
    // With room, all is left to the background pass, so that no first call
    // after a start waits on it: no call finds a deleted queue, and none
    // sees, counts or holds a FIFO group for the messages a purge took.
    if (!db.wants_room()) return {};
    // At 0 bytes free too: it only deletes.
    core::store::FreeingScope frees;
    auto cut = VELK_TRY(db.with_read([](storage::Db& c) { return storage::cut_emptyings(c); }));
    for (const auto& e : cut) VELK_TRY(finish_emptying(db, e));
    return {};
}

core::Result<bool> empty_marked_queues(core::store::ServiceDb& db, std::chrono::steady_clock::time_point until) {
    core::store::FreeingScope frees;
    auto marked = VELK_TRY(db.with_read([](storage::Db& c) { return storage::cut_emptyings(c); }));
    for (const auto& e : marked) {
        for (;;) {
            if (VELK_TRY(empty_some(db, e, 1))) break;
            if (std::chrono::steady_clock::now() >= until) return false;
        }
    }
    return true;
}

core::Result<void> delete_queue(ServiceState& s, const core::RequestContext& ctx, model::DeleteQueueRequest req) {
    // The queue is marked first, a small write that runs at 0 bytes free:
    // from then on no call finds it, its name is free for a new queue, and
    // a start finishes what a stop or a kill cut. Its messages, receipts
    // and deduplication ids then go in pieces, between which every other
    // writer gets the database.
    storage::CutEmptying marked;
    marked.deleted = true;
    auto r = transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        marked.queue_id = q.id;
        return storage::mark_queue_deleted(db, q.id);
    });
    if (!r) return r;
    // Long polls on the deleted queue end at their next pass.
    s.wakeup.notify(marked.queue_id);
    return empty_marked(s, marked);
}

core::Result<model::GetQueueUrlResult> get_queue_url(ServiceState& s, const core::RequestContext& ctx,
                                                     model::GetQueueUrlRequest req) {
    return read_only(s, [&](storage::Db& db) -> core::Result<model::GetQueueUrlResult> {
        auto account = req.queue_owner_aws_account_id.value_or(ctx.account_id);
        auto q = VELK_TRY(storage::find_queue(db, account, ctx.region, req.queue_name));
        if (!q) return core::fail(non_existent_queue());
        return model::GetQueueUrlResult{queue_url(ctx.endpoint, q->account_id, q->name)};
    });
}

core::Result<model::ListQueuesResult> list_queues(ServiceState& s, const core::RequestContext& ctx,
                                                  model::ListQueuesRequest req) {
    std::int64_t max = req.max_results.value_or(1000);
    if (max < 1 || max > 1000)
        return core::fail(invalid_parameter_value(
            "Value for parameter MaxResults is invalid. Reason: MaxResults must be an integer between 1 and 1000."));
    return read_only(s, [&](storage::Db& db) -> core::Result<model::ListQueuesResult> {
        auto names = VELK_TRY(storage::list_queue_names(db, ctx.account_id, ctx.region, req.next_token.value_or(""),
                                                        req.queue_name_prefix.value_or(""), max + 1));
        model::ListQueuesResult out;
        if (static_cast<std::int64_t>(names.size()) > max) {
            names.resize(static_cast<std::size_t>(max));
            out.next_token = names.back();
        }
        for (const auto& n : names) out.queue_urls.push_back(queue_url(ctx.endpoint, ctx.account_id, n));
        return out;
    });
}

core::Result<void> purge_queue(ServiceState& s, const core::RequestContext& ctx, model::PurgeQueueRequest req) {
    // The purge is recorded first, a small write: from then on no receive,
    // count or listing sees the messages it took, and a start finishes what
    // a stop or a kill cut. The messages then go in pieces, as a deleted
    // queue's do.
    storage::CutEmptying marked;
    marked.purged_through = VELK_TRY(transact(s, [&](storage::Db& db) -> core::Result<std::optional<std::int64_t>> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        marked.queue_id = q.id;
        return storage::mark_queue_purged(db, q.id);
    }));
    if (!marked.purged_through) return {};
    return empty_marked(s, marked);
}

core::Result<model::GetQueueAttributesResult> get_queue_attributes(ServiceState& s, const core::RequestContext& ctx,
                                                                   model::GetQueueAttributesRequest req) {
    // The view is built on a read connection, beside the writers; the
    // expired messages it finds (rarely any) are deleted after it, so that
    // the counts it answers and what the queue keeps on disk agree.
    std::int64_t queue_id = 0;
    std::optional<std::int64_t> expired_before;
    auto answer = read_only(s, [&](storage::Db& db) -> core::Result<model::GetQueueAttributesResult> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        auto view = VELK_TRY(queue_attributes_view(db, q, &expired_before));
        model::GetQueueAttributesResult out;
        for (const auto& name : req.attribute_names) {
            if (name == "All") {
                out.attributes = std::move(view);
                return out;
            }
            if (!is_recognised_attribute_name(name))
                return core::fail(core::AwsError::sender_owned(400, "InvalidAttributeName",
                                                               fmt::format("Unknown Attribute {}.", name)));
            if (auto it = view.find(name); it != view.end()) out.attributes[name] = it->second;
        }
        return out;
    });
    // The answer stands whether or not the delete gets done now: the
    // background sweep does it otherwise.
    if (answer && expired_before) (void)drop_expired(s, queue_id, *expired_before);
    return answer;
}

core::Result<std::int64_t> drop_expired(ServiceState& s, std::int64_t queue_id, std::int64_t sent_before_ms) {
    constexpr std::int64_t kPerTransaction = 500;
    std::int64_t dropped = 0;
    for (;;) {
        auto n = VELK_TRY(transact_grouped<std::int64_t>(s, [&](storage::Db& db) {
            return storage::delete_some_expired(db, queue_id, sent_before_ms, kPerTransaction);
        }));
        dropped += n;
        if (n < kPerTransaction) return dropped;
    }
}

core::Result<std::int64_t> drop_all_expired(ServiceState& s) {
    auto now = core::clock::now_ms();
    // The queues are read first, each queue's expired messages looked for
    // on the send-time index: a pass that finds nothing writes nothing.
    auto expiring = VELK_TRY(read_only(s, [&](storage::Db& db) -> core::Result<std::vector<std::pair<std::int64_t, std::int64_t>>> {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (auto& [id, attributes] : VELK_TRY(storage::all_queue_attributes(db))) {
            QueueRow q;
            q.id = id;
            q.attributes = string_map_from_json(attributes);
            const std::int64_t before = now - queue_attribute_int(q, "MessageRetentionPeriod") * 1000;
            if (VELK_TRY(storage::has_expired(db, id, before))) out.emplace_back(id, before);
        }
        return out;
    }));
    std::int64_t dropped = 0;
    for (const auto& [id, before] : expiring) dropped += VELK_TRY(drop_expired(s, id, before));
    return dropped;
}

core::Result<std::int64_t> drop_old_dedup_ids(ServiceState& s) {
    constexpr std::int64_t kPerTransaction = 500;
    const std::int64_t until = core::clock::now_ms() - kDedupWindowMs;
    // Looked for first, on a read connection: a pass that finds nothing
    // writes nothing.
    if (!VELK_TRY(read_only(s, [&](storage::Db& db) { return storage::has_old_dedup_ids(db, until); }))) return 0;
    std::int64_t dropped = 0;
    for (;;) {
        auto n = VELK_TRY(transact_grouped<std::int64_t>(
            s, [&](storage::Db& db) { return storage::delete_old_dedup_ids(db, until, kPerTransaction); }));
        dropped += n;
        if (n < kPerTransaction) return dropped;
    }
}

core::Result<void> set_queue_attributes(ServiceState& s, const core::RequestContext& ctx,
                                        model::SetQueueAttributesRequest req) {
    return transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        auto validated = VELK_TRY(validate_queue_attributes(req.attributes, q.is_fifo(), lookup_on(db)));
        merge_queue_attributes(q.attributes, std::move(validated));
        return storage::write_attributes_and_time(db, q.id, string_map_to_json(q.attributes),
                                                  core::clock::now_seconds());
    });
}

}  // namespace velk::sqs::service
