// The SQS schema and the statements that carry its receipt-handle model.
#include "services/sqs/storage.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/sqs/operations.h"
#include "services/sqs/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace velk;
using namespace velk::sqs;

namespace {

class SqsStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = SqsService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        service = *svc;
    }

    template <class F>
    auto tx(F&& body) {
        return service->state().db->with_transaction(std::forward<F>(body));
    }

    std::int64_t add_queue(storage::Db& db, const std::string& name) {
        EXPECT_TRUE(storage::insert_queue(db, "123456789012", "us-east-1", name, "{}", "{}", 1));
        return (*storage::find_queue(db, "123456789012", "us-east-1", name))->id;
    }

    std::int64_t add_message(storage::Db& db, std::int64_t queue_id, std::int64_t visible_at,
                             std::optional<std::string> group = std::nullopt) {
        storage::MessageInsert m;
        m.queue_id = queue_id;
        m.message_id = "m";
        m.body = "b";
        m.md5 = "x";
        m.attrs = "{}";
        m.sent_at = 0;
        m.visible_at = visible_at;
        m.group_id = std::move(group);
        m.sender_id = "s";
        return storage::insert_message(db, m).value();
    }

    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<SqsService> service;
};


// Receipt rows live exactly as long as their message, whichever way it goes.
TEST_F(SqsStorageTest, ReceiptsGoWithTheirMessages) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto q = add_queue(db, "q");
        auto receipts = [&] { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM receipts").value().value(); };
        struct Case {
            const char* how;
            std::function<void(std::int64_t seq)> remove;
        };
        std::vector<Case> cases = {
            {"delete", [&](std::int64_t seq) { EXPECT_TRUE(storage::delete_message(db, seq)); }},
            {"delete by handle", [&](std::int64_t) { EXPECT_EQ(storage::delete_by_current_handle(db, q, "h2").value(), 1); }},
            {"purge", [&](std::int64_t) { EXPECT_TRUE(storage::purge(db, q)); }},
            {"retention", [&](std::int64_t) { EXPECT_TRUE(storage::delete_expired(db, q, 1LL << 60)); }},
            {"queue deletion", [&](std::int64_t) { EXPECT_TRUE(storage::delete_queue(db, q)); }},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.how);
            auto seq = add_message(db, q, 0);
            auto other = add_message(db, q, 0);
            EXPECT_TRUE(storage::insert_receipt(db, "h1", q, seq));
            EXPECT_TRUE(storage::record_receive(db, seq, "h2", 0, 2, 0));
            EXPECT_TRUE(storage::insert_receipt(db, "h2", q, seq));
            EXPECT_TRUE(storage::insert_receipt(db, "k", q, other));
            auto r1 = storage::find_receipt(db, q, "h1").value();
            EXPECT_TRUE(r1.issued);
            EXPECT_EQ(r1.seq, seq);
            EXPECT_FALSE(storage::find_receipt(db, q, "nope").value().issued);
            EXPECT_FALSE(storage::find_receipt(db, q + 1, "h1").value().issued);

            c.remove(seq);
            EXPECT_FALSE(storage::find_receipt(db, q, "h1").value().issued);
            EXPECT_FALSE(storage::find_receipt(db, q, "h2").value().issued);
            bool whole_queue = std::string(c.how) != "delete" && std::string(c.how) != "delete by handle";
            EXPECT_EQ(receipts(), whole_queue ? 0 : 1);
            EXPECT_TRUE(storage::purge(db, q));
            if (std::string(c.how) == "queue deletion") q = add_queue(db, "q");
        }
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// A large body lives in a row of its own: a receive and a visibility change
// rewrite only the small message row, a redrive hands the body row to the
// dead-letter copy without writing it again, and the body row goes with the
// last message naming it, whichever way that goes. A row an earlier build
// stored whole reads and moves as before.
TEST_F(SqsStorageTest, LargeBodiesHaveRowsOfTheirOwnThatGoWithTheirMessages) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto q = add_queue(db, "q");
        auto dlq = add_queue(db, "dlq");
        auto bodies = [&] { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM message_bodies").value().value(); };
        auto inline_bytes = [&](std::int64_t seq) {
            return db.query_one<std::int64_t>("SELECT length(body) + length(attrs) FROM messages WHERE seq = ?1", seq)
                .value()
                .value();
        };
        storage::MessageInsert big;
        big.queue_id = q;
        big.message_id = "big";
        big.body = std::string(200000, 'b');
        big.md5 = "x";
        big.attrs = R"({"a":{"DataType":"String","StringValue":"v"}})";
        big.sender_id = "s";
        auto seq = VELK_TRY(storage::insert_message(db, big));
        EXPECT_EQ(bodies(), 1);
        EXPECT_EQ(inline_bytes(seq), 2);  // '' and '{}'
        auto small = add_message(db, q, 0);
        EXPECT_EQ(bodies(), 1);
        EXPECT_EQ(inline_bytes(small), 3);

        auto candidates = VELK_TRY(storage::receive_candidates(db, q, 0));
        EXPECT_EQ(candidates.size(), 2u);
        EXPECT_EQ(candidates[0].body, big.body);
        EXPECT_EQ(candidates[0].attrs, big.attrs);
        EXPECT_TRUE(candidates[0].body_id);
        EXPECT_EQ(candidates[1].body, "b");
        EXPECT_FALSE(candidates[1].body_id);

        // Moved: the copy names the same body row, which outlives the
        // message it left.
        storage::MessageInsert copy = big;
        copy.queue_id = dlq;
        VELK_TRY(storage::redrive(db, copy, candidates[0]));
        EXPECT_EQ(bodies(), 1);
        auto moved = VELK_TRY(storage::receive_candidates(db, dlq, 0));
        EXPECT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].body, big.body);
        EXPECT_EQ(moved[0].body_id, candidates[0].body_id);
        EXPECT_EQ(VELK_TRY(storage::receive_candidates(db, q, 0)).size(), 1u);
        VELK_TRY(storage::delete_message(db, moved[0].seq));
        EXPECT_EQ(bodies(), 0);

        // Every other way a message goes takes its body row along.
        struct Case {
            const char* how;
            std::function<void(std::int64_t seq)> remove;
        };
        std::vector<Case> cases = {
            {"delete by handle", [&](std::int64_t seq) {
                 EXPECT_TRUE(storage::record_receive(db, seq, "h", 0, 1, 0));
                 EXPECT_EQ(storage::delete_by_current_handle(db, q, "h").value(), 1);
             }},
            {"purge", [&](std::int64_t) { EXPECT_TRUE(storage::purge(db, q)); }},
            {"purge in pieces", [&](std::int64_t seq) { EXPECT_GT(storage::purge_some(db, q, seq, 100).value(), 0); }},
            {"retention", [&](std::int64_t) { EXPECT_TRUE(storage::delete_expired(db, q, 1LL << 60)); }},
            {"queue deletion", [&](std::int64_t) { EXPECT_TRUE(storage::delete_queue(db, q)); }},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.how);
            big.queue_id = q;
            auto again = VELK_TRY(storage::insert_message(db, big));
            EXPECT_EQ(bodies(), 1);
            c.remove(again);
            EXPECT_EQ(bodies(), 0);
            if (std::string(c.how) == "queue deletion") q = add_queue(db, "q");
        }

        // Stored whole, as earlier builds did: read and moved whole.
        VELK_TRY(db.execute("INSERT INTO messages (queue_id, message_id, body, md5, attrs, sent_at, visible_at, "
                            "sender_id) VALUES (?1, 'old', ?2, 'x', '{}', 0, 0, 's')",
                            q, big.body));
        auto old = VELK_TRY(storage::receive_candidates(db, q, 0));
        EXPECT_EQ(old.back().body, big.body);
        EXPECT_FALSE(old.back().body_id);
        copy.queue_id = dlq;
        VELK_TRY(storage::redrive(db, copy, old.back()));
        EXPECT_EQ(bodies(), 1);
        EXPECT_EQ(VELK_TRY(storage::receive_candidates(db, dlq, 0))[0].body, big.body);
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// A receive made while the disk is short stores no receipt row: its handle
// is the message's current one, which names the message as a row would, in
// its own queue only; the rows of earlier handles are dropped.
TEST_F(SqsStorageTest, ACurrentHandleWithoutARowNamesItsMessage) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto q = add_queue(db, "q");
        auto other = add_queue(db, "other");
        auto seq = add_message(db, q, 0);
        EXPECT_TRUE(storage::record_receive(db, seq, "h1", 0, 1, 0));
        EXPECT_TRUE(storage::insert_receipt(db, "h1", q, seq));
        EXPECT_TRUE(storage::record_receive(db, seq, "h2", 0, 2, 0));
        EXPECT_TRUE(storage::drop_receipts(db, seq));
        auto current = storage::find_receipt(db, q, "h2").value();
        EXPECT_TRUE(current.issued);
        EXPECT_EQ(current.seq, seq);
        EXPECT_FALSE(storage::find_receipt(db, q, "h1").value().issued);
        EXPECT_FALSE(storage::find_receipt(db, other, "h2").value().issued);
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// A purge in pieces takes the receipt rows first, then the messages, each
// piece no larger than asked, and leaves other queues and the messages sent
// after the purge began alone.
TEST_F(SqsStorageTest, APurgeInPiecesTakesReceiptsThenMessages) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto q = add_queue(db, "q");
        auto other = add_queue(db, "other");
        std::int64_t through = 0;
        for (int i = 0; i < 3; ++i) {
            auto seq = add_message(db, q, 0);
            for (int h = 0; h < 4; ++h)
                EXPECT_TRUE(storage::insert_receipt(db, "h" + std::to_string(i) + "-" + std::to_string(h), q, seq));
            through = seq;
        }
        auto kept = add_message(db, other, 0);
        auto late = add_message(db, q, 0);
        EXPECT_TRUE(storage::insert_receipt(db, "late", q, late));
        EXPECT_TRUE(storage::insert_receipt(db, "kept", other, kept));
        std::vector<std::int64_t> pieces;
        for (;;) {
            auto n = storage::purge_some(db, q, through, 5).value();
            if (n == 0) break;
            pieces.push_back(n);
        }
        EXPECT_EQ(pieces, (std::vector<std::int64_t>{5, 5, 2, 3}));
        EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM messages").value(), 2);
        EXPECT_TRUE(storage::find_receipt(db, other, "kept").value().issued);
        EXPECT_TRUE(storage::find_receipt(db, q, "late").value().issued);
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// A deletion or a purge cut after its mark: the deleted queue is found by
// nothing and its name is free at once; what finishes the cut work (as a
// start and its background pass do) deletes that queue and, of the purged one, only the messages
// up to the purge. The deleted queue's deduplication ids go with it (in
// pieces of their own, more than one here); the purged one keeps its own.
TEST_F(SqsStorageTest, WhatACutDeletionOrPurgeLeavesIsFinished) {
    std::int64_t deleted = 0, purged = 0, late = 0;
    auto marked = tx([&](storage::Db& db) -> core::Result<void> {
        deleted = add_queue(db, "deleted");
        purged = add_queue(db, "purged");
        for (int i = 0; i < 3; ++i) {
            add_message(db, deleted, 0);
            add_message(db, purged, 0);
        }
        for (int i = 0; i < 250; ++i)
            VELK_TRY(storage::record_dedup_id(db, {deleted, "d" + std::to_string(i), "g", "m", i, 0}));
        VELK_TRY(storage::record_dedup_id(db, {purged, "d", "g", "m", 1, 0}));
        VELK_TRY(storage::mark_queue_deleted(db, deleted));
        auto through = VELK_TRY(storage::mark_queue_purged(db, purged));
        EXPECT_TRUE(through);
        late = add_message(db, purged, 0);
        auto found = VELK_TRY(storage::find_queue(db, "123456789012", "us-east-1", "deleted"));
        EXPECT_FALSE(found);
        auto names = VELK_TRY(storage::list_queue_names(db, "123456789012", "us-east-1", "", "", 10));
        EXPECT_EQ(names, (std::vector<std::string>{"purged"}));
        add_queue(db, "deleted");
        return {};
    });
    ASSERT_TRUE(marked) << marked.error().display();
    ASSERT_TRUE(service::finish_emptyings(*service->state().db));
    auto left = tx([&](storage::Db& db) -> core::Result<std::vector<std::int64_t>> {
        auto seqs = VELK_TRY(db.query_all<std::int64_t>("SELECT seq FROM messages ORDER BY seq"));
        auto queues = VELK_TRY(db.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM queues WHERE deleted = 1 OR purged_through IS NOT NULL"));
        seqs.push_back(-queues.value_or(-1));
        auto ids = VELK_TRY(db.query_all<std::int64_t>("SELECT queue_id FROM dedup_ids"));
        seqs.insert(seqs.end(), ids.begin(), ids.end());
        return seqs;
    });
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(*left, (std::vector<std::int64_t>{late, 0, purged}));
}

// A queue marked deleted leaves in pieces no larger than asked: receipts
// and messages (their body rows with them), then its deduplication ids,
// then its row and its count. A queue made under the same name meanwhile,
// and every other queue, keep all they hold.
TEST_F(SqsStorageTest, ADeletedQueueLeavesInPiecesWithAllItHeld) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto count = [&](const char* sql, std::int64_t q) {
            return db.query_one<std::int64_t>(sql, q).value().value_or(-1);
        };
        auto q = add_queue(db, "gone");
        for (int i = 0; i < 7; ++i) {
            storage::MessageInsert big;
            big.queue_id = q;
            big.message_id = "big";
            big.body = std::string(3000, 'b');
            big.md5 = "x";
            big.attrs = "{}";
            big.sender_id = "s";
            auto seq = VELK_TRY(storage::insert_message(db, big));
            VELK_TRY(storage::insert_receipt(db, "h" + std::to_string(i), q, seq));
            VELK_TRY(storage::record_dedup_id(db, {q, "d" + std::to_string(i), "g", "m", seq, 0}));
        }
        add_message(db, q, 0);
        VELK_TRY(storage::mark_queue_deleted(db, q));
        auto again = add_queue(db, "gone");
        auto kept = add_message(db, again, 0);
        VELK_TRY(storage::insert_receipt(db, "kept", again, kept));
        VELK_TRY(storage::record_dedup_id(db, {again, "d0", "g", "m", kept, 0}));
        std::vector<std::int64_t> pieces;
        for (;;) {
            auto n = VELK_TRY(storage::delete_queue_some(db, q, 3));
            if (n == 0) break;
            pieces.push_back(n);
        }
        // 7 receipts, 8 messages, 7 ids.
        EXPECT_EQ(pieces, (std::vector<std::int64_t>{3, 3, 3, 3, 1, 2, 3, 3, 1}));
        for (auto sql : {"SELECT COUNT(*) FROM queues WHERE id = ?1",
                         "SELECT COUNT(*) FROM messages WHERE queue_id = ?1",
                         "SELECT COUNT(*) FROM receipts WHERE queue_id = ?1",
                         "SELECT COUNT(*) FROM dedup_ids WHERE queue_id = ?1",
                         "SELECT COUNT(*) FROM queue_counts WHERE queue_id = ?1"}) {
            EXPECT_EQ(count(sql, q), 0) << sql;
            EXPECT_EQ(count(sql, again), 1) << sql;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM message_bodies WHERE ?1 > 0", 1), 0);
        EXPECT_EQ(VELK_TRY(storage::delete_queue_some(db, q, 3)), 0);
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// As the database opens with room, a cut purge and a cut deletion are both
// left to the background pass, which finishes them: the deleted queue is
// found by no call meanwhile, and no call sees the purged messages.
TEST_F(SqsStorageTest, AStartLeavesCutEmptyingsToTheBackground) {
    std::int64_t deleted = 0, purged = 0;
    auto marked = tx([&](storage::Db& db) -> core::Result<void> {
        deleted = add_queue(db, "deleted");
        purged = add_queue(db, "purged");
        for (int i = 0; i < 250; ++i) {
            add_message(db, deleted, 0);
            add_message(db, purged, 0);
        }
        VELK_TRY(storage::mark_queue_deleted(db, deleted));
        VELK_TRY(storage::mark_queue_purged(db, purged));
        return {};
    });
    ASSERT_TRUE(marked) << marked.error().display();
    auto& db = *service->state().db;
    auto left = [&] {
        return db.with_read([&](storage::Db& c) {
            return c.query_all<std::tuple<std::int64_t, std::int64_t>>(
                "SELECT queue_id, COUNT(*) FROM messages GROUP BY queue_id ORDER BY queue_id");
        });
    };
    auto purged_counts = [&] {
        return db.with_read([&](storage::Db& c) -> core::Result<std::tuple<std::int64_t, std::int64_t, std::int64_t>> {
            auto n = VELK_TRY(storage::count_messages(c, purged, 0, 0));
            return std::tuple{n.visible, n.in_flight, n.delayed};
        });
    };
    ASSERT_TRUE(service::finish_cut_emptyings(db));
    EXPECT_EQ(left().value(), (std::vector<std::tuple<std::int64_t, std::int64_t>>{{deleted, 250}, {purged, 250}}));
    EXPECT_EQ(purged_counts().value(), (std::tuple<std::int64_t, std::int64_t, std::int64_t>{0, 0, 0}));
    // A pass whose time is up still makes one piece.
    EXPECT_FALSE(service::empty_marked_queues(db, std::chrono::steady_clock::now()).value());
    EXPECT_EQ(left().value(), (std::vector<std::tuple<std::int64_t, std::int64_t>>{{deleted, 150}, {purged, 250}}));
    EXPECT_TRUE(service::empty_marked_queues(db, std::chrono::steady_clock::now() + std::chrono::hours(1)).value());
    EXPECT_TRUE(left().value().empty());
    auto queues = db.with_read([&](storage::Db& c) { return c.query_all<std::int64_t>("SELECT id FROM queues"); });
    EXPECT_EQ(queues.value(), (std::vector<std::int64_t>{purged}));
}

TEST_F(SqsStorageTest, CandidatesHoldBackBusyGroupsOnly) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        auto q = add_queue(db, "f.fifo");
        auto m1 = add_message(db, q, 0, "g");
        auto m2 = add_message(db, q, 0, "g");
        auto m3 = add_message(db, q, 0, "h");
        auto delayed = add_message(db, q, 5000, "h");  // delayed, never received: holds nothing back
        (void)delayed;
        auto seqs = [&](std::int64_t now) {
            std::vector<std::int64_t> out;
            auto rows = storage::receive_candidates(db, q, now).value();
            for (const auto& row : rows) out.push_back(row.seq);
            return out;
        };
        EXPECT_EQ(seqs(1000), (std::vector<std::int64_t>{m1, m2, m3}));
        EXPECT_TRUE(storage::record_receive(db, m1, "h", 2000, 1, 1000));  // m1 in flight until 2000
        EXPECT_EQ(seqs(1000), (std::vector<std::int64_t>{m3}));
        EXPECT_EQ(seqs(2000), (std::vector<std::int64_t>{m1, m2, m3}));
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

TEST_F(SqsStorageTest, ReceiveWalksOneQueueInOrderWithoutSorting) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        std::string plan;
        auto st = db.prepare("EXPLAIN QUERY PLAN " + std::string(storage::receive_candidates_sql()));
        EXPECT_TRUE(st);
        st->bind_all(1, 0, 0, 0, 200);
        while (st->step().value()) plan += st->column_text(3) + "\n";
        EXPECT_NE(plan.find("messages_queue_seq"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

// Only received messages are in the receipt-handle index (a send maintains
// one index less), and a delete by handle still seeks on it.
TEST_F(SqsStorageTest, DeletesByHandleSeekTheIndexOfReceivedMessages) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        std::string plan;
        auto st = db.prepare("EXPLAIN QUERY PLAN " + std::string(storage::delete_by_current_handle_sql()));
        EXPECT_TRUE(st);
        st->bind_all(1, std::string("h"));
        while (st->step().value()) plan += st->column_text(3) + "\n";
        EXPECT_NE(plan.find("INDEX messages_received (queue_id=? AND receipt_handle=?)"), std::string::npos) << plan;

        // The schema's index of every message's handle is replaced.
        auto indexes = db.query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'messages_rec%'");
        EXPECT_EQ(indexes.value(), (std::vector<std::string>{"messages_received"}));

        auto q = add_queue(db, "q");
        auto received = add_message(db, q, 0);
        auto waiting = add_message(db, q, 0);
        EXPECT_TRUE(storage::record_receive(db, received, "h1", 2000, 1, 1000));
        auto indexed = db.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM messages INDEXED BY messages_received WHERE queue_id = ?1 AND receipt_handle IS NOT NULL",
            q);
        EXPECT_EQ(indexed.value(), 1);
        EXPECT_EQ(storage::delete_by_current_handle(db, q, "h1").value(), 1);
        EXPECT_EQ(storage::delete_by_current_handle(db, q, "h1").value(), 0);
        auto left = db.query_one<std::int64_t>("SELECT seq FROM messages WHERE queue_id = ?1", q);
        EXPECT_EQ(left.value(), waiting);
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

TEST_F(SqsStorageTest, QueueNameListingPages) {
    auto r = tx([&](storage::Db& db) -> core::Result<void> {
        for (auto n : {"b", "ab", "a", "A"}) add_queue(db, n);
        EXPECT_EQ(storage::list_queue_names(db, "123456789012", "us-east-1", "", "a", 10).value(),
                  (std::vector<std::string>{"a", "ab"}));
        EXPECT_EQ(storage::list_queue_names(db, "123456789012", "us-east-1", "a", "", 2).value(),
                  (std::vector<std::string>{"ab", "b"}));
        EXPECT_TRUE(storage::list_queue_names(db, "123456789012", "eu-west-1", "", "", 10).value().empty());
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

}  // namespace
