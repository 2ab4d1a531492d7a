// Queue operations: CreateQueue, DeleteQueue, GetQueueUrl, ListQueues,
// PurgeQueue, GetQueueAttributes, SetQueueAttributes.
#include "core/clock.h"
#include "services/sqs/operations.h"
#include "services/sqs/rules.h"

#include <fmt/format.h>

#include <limits>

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

// Deletes the queue's messages up to seq `through` in pieces that each fit
// in the space reserve.
core::Result<void> purge_in_pieces(core::store::ServiceDb& db, std::int64_t queue_id, std::int64_t through) {
    return core::store::ServiceDb::delete_in_pieces([&](std::int64_t rows) {
        return db.with_transaction([&](storage::Db& c) { return storage::purge_some(c, queue_id, through, rows); });
    });
}

core::Result<void> finish_purge(core::store::ServiceDb& db, std::int64_t queue_id, std::int64_t through) {
    VELK_TRY(purge_in_pieces(db, queue_id, through));
    return db.with_transaction([&](storage::Db& c) { return storage::purge_done(c, queue_id, through); });
}

core::Result<void> finish_delete(core::store::ServiceDb& db, std::int64_t queue_id) {
    VELK_TRY(purge_in_pieces(db, queue_id, std::numeric_limits<std::int64_t>::max()));
    // Its deduplication ids go with it, in pieces too, rather than by the
    // cascade of the queue's own delete.
    VELK_TRY(core::store::ServiceDb::delete_in_pieces([&](std::int64_t rows) {
        return db.with_transaction([&](storage::Db& c) { return storage::delete_some_dedup_ids(c, queue_id, rows); });
    }));
    return db.with_transaction([&](storage::Db& c) { return storage::delete_queue(c, queue_id); });
}

}  // namespace

core::Result<void> finish_cut_emptyings(core::store::ServiceDb& db) {
    // At 0 bytes free too: it only deletes.
    core::store::FreeingScope frees;
    auto cut = VELK_TRY(db.with_read([](storage::Db& c) { return storage::cut_emptyings(c); }));
    for (const auto& e : cut) {
        if (e.deleted) VELK_TRY(finish_delete(db, e.queue_id));
        else if (e.purged_through) VELK_TRY(finish_purge(db, e.queue_id, *e.purged_through));
    }
    return {};
}

core::Result<void> finish_purges(core::store::ServiceDb& db) {
    core::store::FreeingScope frees;
    auto pending = VELK_TRY(db.with_read([](storage::Db& c) { return storage::cut_emptyings(c); }));
    for (const auto& e : pending) {
        if (!e.deleted && e.purged_through) VELK_TRY(finish_purge(db, e.queue_id, *e.purged_through));
    }
    return {};
}

core::Result<void> delete_queue(ServiceState& s, const core::RequestContext& ctx, model::DeleteQueueRequest req) {
    // On a tight disk the queue is marked first, a small write that runs at
    // 0 bytes free: from then on no call finds it, and a start finishes
    // what a stop or a kill cut. Its messages then go in pieces.
    const bool tight = s.db->wants_room();
    std::int64_t queue_id = 0;
    auto r = transact(s, [&](storage::Db& db) -> core::Result<void> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        return tight ? storage::mark_queue_deleted(db, q.id) : storage::delete_queue(db, q.id);
    });
    // Long polls on the deleted queue end at their next pass.
    if (r) s.wakeup.notify(queue_id);
    if (!r || !tight) return r;
    return finish_delete(*s.db, queue_id);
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
    // a stop or a kill cut. The messages then go in pieces, between which
    // every other writer gets the database: on a tight disk all before the
    // answer, so that the room they held is free when it comes; otherwise
    // the first thousand rows before it (a small queue is gone from the
    // disk when the purge answers, as it always was) and the rest in the
    // background sweep.
    std::int64_t queue_id = 0;
    auto through = VELK_TRY(transact(s, [&](storage::Db& db) -> core::Result<std::optional<std::int64_t>> {
        auto q = VELK_TRY(find_queue_by_url(db, ctx, req.queue_url));
        queue_id = q.id;
        return storage::mark_queue_purged(db, q.id);
    }));
    if (!through) return {};
    if (s.db->wants_room()) return finish_purge(*s.db, queue_id, *through);
    for (int piece = 0; piece < 10; ++piece) {
        auto n = VELK_TRY(s.db->with_transaction([&](storage::Db& c) {
            return storage::purge_some(c, queue_id, *through, core::store::ServiceDb::kRowsPerPiece);
        }));
        if (n == 0)
            return s.db->with_transaction([&](storage::Db& c) { return storage::purge_done(c, queue_id, *through); });
    }
    return {};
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
