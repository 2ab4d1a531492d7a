// A receive reads its candidates only as far as it needs them; the rows it
// reads are the same, in the same order, as the head of the whole list.
#include "services/sqs/storage.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "services/sqs/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace velk;
using namespace velk::sqs;

namespace {

std::vector<std::int64_t> seqs_of(const std::vector<MessageRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.seq);
    return out;
}

TEST(SqsReceiveCandidates, CutShortListIsTheHeadOfTheWholeList) {
    auto store = core::store::Store::new_ephemeral();
    auto service = SqsService::create(*store).value();
    auto r = service->state().db->with_transaction([&](storage::Db& db) -> core::Result<void> {
        EXPECT_TRUE(storage::insert_queue(db, "123456789012", "us-east-1", "q", "{}", "{}", 1));
        auto q = (*storage::find_queue(db, "123456789012", "us-east-1", "q"))->id;
        // Every third message has been received twice before; one is delayed.
        for (int i = 0; i < 30; ++i) {
            storage::MessageInsert m;
            m.queue_id = q;
            m.message_id = "m" + std::to_string(i);
            m.body = "b";
            m.md5 = "x";
            m.attrs = "{}";
            m.sent_at = 0;
            m.visible_at = i == 4 ? 5000 : 0;
            m.sender_id = "s";
            auto seq = storage::insert_message(db, m).value();
            if (i % 3 == 0) {
                EXPECT_TRUE(storage::record_receive(db, seq, "h" + std::to_string(i), 0, 2, 0));
            }
        }
        auto whole = seqs_of(storage::receive_candidates(db, q, 1000).value());
        EXPECT_EQ(whole.size(), 29u);
        auto received_twice = [](const MessageRow& row) { return row.receive_count >= 2; };
        auto fresh = [](const MessageRow& row) { return row.receive_count == 0; };
        struct Case {
            std::size_t needed;
            std::function<bool(const MessageRow&)> counts;
            std::size_t expected_rows;
        } cases[] = {
            {1, fresh, 2},            // m0 counts not, m1 does
            {3, fresh, 5},            // m0 m1 m2 m3 m5 (m4 delayed)
            {2, received_twice, 4},   // m0 m1 m2 m3
            {10, received_twice, 27}, // the tenth such row is m27
            {11, received_twice, 29}, // only ten such rows: the whole list
            {100, fresh, 29},
        };
        for (const auto& c : cases) {
            auto head = seqs_of(storage::receive_candidates(db, q, 1000, c.needed, c.counts).value());
            EXPECT_EQ(head.size(), c.expected_rows) << "needed " << c.needed;
            if (head.size() > whole.size()) continue;
            EXPECT_TRUE(std::equal(head.begin(), head.end(), whole.begin())) << "needed " << c.needed;
        }
        EXPECT_TRUE(storage::receive_candidates(db, q, 1000, 0, fresh).value().empty());
        return {};
    });
    ASSERT_TRUE(r) << r.error().display();
}

}  // namespace
