// The Kinesis operations called directly over an in-memory store, with the
// process clock replaced so that token lifetimes and retention windows can
// be crossed without waiting.
#include "services/kinesis/service.h"

#include "core/clock.h"
#include "core/freeing_scope.h"
#include "core/request.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "services/kinesis/generated_shapes.h"
#include "services/kinesis/storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace velk;
using namespace velk::kinesis;
using namespace std::chrono_literals;

namespace {

class KinesisServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = core::store::Store::new_ephemeral();
        auto svc = KinesisService::create(*store);
        ASSERT_TRUE(svc) << svc.error().display();
        kinesis = *svc;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    void create(const std::string& name, int shards) {
        model::CreateStreamInput req;
        req.stream_name = name;
        req.shard_count = shards;
        auto r = service::create_stream(*kinesis, ctx, req);
        ASSERT_TRUE(r) << r.error().display();
    }

    std::string put(const std::string& stream, const std::string& data, const std::string& key = "k") {
        model::PutRecordInput req;
        req.stream_name = stream;
        req.data = data;
        req.partition_key = key;
        auto r = service::put_record(*kinesis, ctx, req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->sequence_number : "";
    }

    core::Result<std::string> iterator(const std::string& stream, const std::string& type = "TRIM_HORIZON",
                                       int shard = 0) {
        model::GetShardIteratorInput req;
        req.stream_name = stream;
        req.shard_id = "shardId-00000000000" + std::to_string(shard);
        req.shard_iterator_type = type;
        auto r = service::get_shard_iterator(*kinesis, ctx, req);
        if (!r) return core::fail(std::move(r.error()));
        return *r->shard_iterator;
    }

    core::Result<model::GetRecordsOutput> read(const std::string& it) {
        model::GetRecordsInput req;
        req.shard_iterator = it;
        return service::get_records(*kinesis, ctx, req);
    }

    core::clock::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<KinesisService> kinesis;
    core::RequestContext ctx;
};

TEST_F(KinesisServiceTest, IteratorsLiveThreeHundredSecondsAndAreNotConsumed) {
    create("s", 1);
    put("s", "x");
    auto it = iterator("s");
    ASSERT_TRUE(it);
    struct Step {
        std::chrono::milliseconds advance;
        const char* code;  // nullptr: accepted
    };
    const Step steps[] = {{299s, nullptr}, {0s, nullptr}, {1s, nullptr}, {1ms, "ExpiredIteratorException"}};
    for (const auto& step : steps) {
        clock.advance(step.advance);
        auto r = read(*it);
        if (!step.code) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->records.size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, step.code);
            EXPECT_EQ(r.error().message, "Token expired");
        }
    }
}

TEST_F(KinesisServiceTest, TokensAreBoundToKindAccountAndRegion) {
    for (const char* name : {"a", "b", "c"}) create(name, 2);
    model::ListStreamsInput list;
    list.limit = 1;
    auto page = service::list_streams(*kinesis, ctx, list);
    ASSERT_TRUE(page && page->next_token);
    const std::string token = *page->next_token;

    auto as_iterator = read(token);
    ASSERT_FALSE(as_iterator);
    EXPECT_EQ(as_iterator.error().message, "Invalid token");

    core::RequestContext other = ctx;
    other.region = "eu-west-1";
    model::ListStreamsInput again;
    again.next_token = token;
    auto elsewhere = service::list_streams(*kinesis, other, again);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message, "Invalid token");

    clock.advance(301s);
    auto expired = service::list_streams(*kinesis, ctx, again);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, "ExpiredNextTokenException");

    // Any new token purges every expired one, of every account and region.
    ASSERT_TRUE(iterator("a"));
    auto gone = service::list_streams(*kinesis, ctx, again);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Invalid token");
}

TEST_F(KinesisServiceTest, SplitAndMergeBounds) {
    create("s", 1);
    auto split = [&](const std::string& shard, const std::string& at) {
        model::SplitShardInput req;
        req.stream_name = "s";
        req.shard_to_split = shard;
        req.new_starting_hash_key = at;
        return service::split_shard(*kinesis, ctx, req);
    };
    // Shard 0 is [0, 2^128-1]: the new start must exceed 1 and stay below the end.
    EXPECT_FALSE(split("shardId-000000000000", "1"));
    EXPECT_FALSE(split("shardId-000000000000", "340282366920938463463374607431768211455"));
    ASSERT_TRUE(split("shardId-000000000000", "2"));
    // Shard 1 is [0, 1]: no key is left to split at; shard 2 is [2, 2^128-1].
    auto tight = split("shardId-000000000001", "1");
    ASSERT_FALSE(tight);
    EXPECT_NE(tight.error().message.find("StartingHashKey 0 and less than the shard's EndingHashKey 1."),
              std::string::npos);

    auto merge = [&](const std::string& a, const std::string& b) {
        model::MergeShardsInput req;
        req.stream_name = "s";
        req.shard_to_merge = a;
        req.adjacent_shard_to_merge = b;
        return service::merge_shards(*kinesis, ctx, req);
    };
    auto closed = merge("shardId-000000000000", "shardId-000000000001");
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().message.find("has already been merged or split"), std::string::npos);
    ASSERT_TRUE(merge("shardId-000000000002", "shardId-000000000001"));
    model::ListShardsInput list;
    list.stream_name = "s";
    auto shards = service::list_shards(*kinesis, ctx, list);
    ASSERT_TRUE(shards);
    ASSERT_EQ(shards->shards.size(), 4u);
    EXPECT_EQ(shards->shards[3].hash_key_range.starting_hash_key, "0");
    EXPECT_EQ(shards->shards[3].hash_key_range.ending_hash_key, "340282366920938463463374607431768211455");
    EXPECT_EQ(shards->shards[3].adjacent_parent_shard_id, "shardId-000000000001");
}

// A closed shard whose remaining records left the retention window ends, so
// a consumer moves on to its children instead of polling it for ever.
TEST_F(KinesisServiceTest, ClosedShardEndsWhenItsRecordsExpire) {
    create("s", 1);
    put("s", "a");
    put("s", "b");
    auto it = iterator("s");
    ASSERT_TRUE(it);
    model::UpdateShardCountInput grow;
    grow.stream_name = "s";
    grow.scaling_type = "UNIFORM_SCALING";
    grow.target_shard_count = 2;
    ASSERT_TRUE(service::update_shard_count(*kinesis, ctx, grow));

    auto first = read(*it);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->records.size(), 2u);
    EXPECT_FALSE(first->next_shard_iterator);

    auto fresh = iterator("s");
    ASSERT_TRUE(fresh);
    clock.advance(25h);
    auto late = read(*fresh);
    // The iterator itself outlived its 300 seconds.
    ASSERT_FALSE(late);
    auto after = iterator("s");
    ASSERT_TRUE(after);
    auto trimmed = read(*after);
    ASSERT_TRUE(trimmed) << trimmed.error().display();
    EXPECT_TRUE(trimmed->records.empty());
    EXPECT_FALSE(trimmed->next_shard_iterator);

    // An open shard always hands out the next iterator.
    auto child = iterator("s", "TRIM_HORIZON", 1);
    ASSERT_TRUE(child);
    auto open = read(*child);
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->next_shard_iterator);
}

// Puts keep what they read of their stream; a split, a deletion, a new
// stream of the same name and a reset are seen by the next put, and expired
// records are still deleted by puts.
TEST_F(KinesisServiceTest, PutsFollowChangesOfTheirStream) {
    create("s", 1);
    auto put_at = [&](const std::string& key) {
        model::PutRecordInput req;
        req.stream_name = "s";
        req.data = "d";
        req.partition_key = "p";
        req.explicit_hash_key = key;
        return service::put_record(*kinesis, ctx, req);
    };
    auto first = put_at("5");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->shard_id, "shardId-000000000000");

    model::SplitShardInput split;
    split.stream_name = "s";
    split.shard_to_split = "shardId-000000000000";
    split.new_starting_hash_key = "10";
    ASSERT_TRUE(service::split_shard(*kinesis, ctx, split));
    auto low = put_at("5");
    ASSERT_TRUE(low) << low.error().display();
    EXPECT_EQ(low->shard_id, "shardId-000000000001");
    EXPECT_EQ(low->sequence_number, "1");
    auto high = put_at("10");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->shard_id, "shardId-000000000002");

    model::PutRecordInput mismatched;
    mismatched.stream_name = "s";
    mismatched.stream_arn = "arn:aws:kinesis:us-east-1:123456789012:stream/other";
    mismatched.data = "d";
    mismatched.partition_key = "p";
    auto refused = service::put_record(*kinesis, ctx, mismatched);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "InvalidArgumentException");

    // Records older than the retention period go at the next put.
    auto records = [&] {
        auto n = kinesis->db().with_transaction([](core::sqlite::Connection& db) {
            return db.query_one<std::int64_t>("SELECT COUNT(*) FROM records");
        });
        return n && *n ? **n : -1;
    };
    EXPECT_EQ(records(), 3);
    clock.advance(25h);
    ASSERT_TRUE(put_at("5"));
    EXPECT_EQ(records(), 1);

    model::DeleteStreamInput drop;
    drop.stream_name = "s";
    ASSERT_TRUE(service::delete_stream(*kinesis, ctx, drop));
    auto missing = put_at("5");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "ResourceNotFoundException");
    create("s", 2);
    auto fresh = put_at("5");
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(fresh->shard_id, "shardId-000000000000");
    EXPECT_EQ(fresh->sequence_number, "1");

    ASSERT_TRUE(kinesis->reset());
    auto after_reset = put_at("5");
    ASSERT_FALSE(after_reset);
    EXPECT_EQ(after_reset.error().code, "ResourceNotFoundException");
}

TEST_F(KinesisServiceTest, ResetEmptiesEverything) {
    create("s", 1);
    put("s", "a");
    ASSERT_TRUE(kinesis->reset());
    auto listed = service::list_streams(*kinesis, ctx, {});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->stream_names.empty());
    create("s", 1);
    EXPECT_EQ(put("s", "again"), "1");
}

}  // namespace

namespace {

// A consumer name that no consumer has is an answer, not a read of freed
// memory; the sanitizer build aborts on the latter.
TEST_F(KinesisServiceTest, UnknownConsumerNamesAreNotFound) {
    create("s", 1);
    const std::string arn = "arn:aws:kinesis:us-east-1:123456789012:stream/s";
    model::RegisterStreamConsumerInput reg;
    reg.stream_arn = arn;
    reg.consumer_name = "present";
    ASSERT_TRUE(service::register_stream_consumer(*kinesis, ctx, reg));

    struct Case {
        std::optional<std::string> name;
    };
    for (const Case& c : {Case{std::string("absent-consumer-with-a-long-name-beyond-small-buffers")}, Case{std::nullopt},
                          Case{std::string()}}) {
        model::DescribeStreamConsumerInput d;
        d.stream_arn = arn;
        d.consumer_name = c.name;
        auto described = service::describe_stream_consumer(*kinesis, ctx, d);
        ASSERT_FALSE(described);
        EXPECT_EQ(described.error().code, "ResourceNotFoundException");
        if (c.name) {
            EXPECT_NE(described.error().message.find(*c.name), std::string::npos);
        }

        model::DeregisterStreamConsumerInput g;
        g.stream_arn = arn;
        g.consumer_name = c.name;
        auto dropped = service::deregister_stream_consumer(*kinesis, ctx, g);
        ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error().code, "ResourceNotFoundException");
    }
    model::DescribeStreamConsumerInput d;
    d.stream_arn = arn;
    d.consumer_name = "present";
    auto found = service::describe_stream_consumer(*kinesis, ctx, d);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->consumer_description.consumer_name, "present");
}

}  // namespace

// A database of the first schema gains the index on token expiry when the
// service opens it, and keeps its tokens.
TEST(KinesisStorage, UpgradesTheFirstSchemaWithAnIndexOnTokenExpiry) {
    const auto dir = std::filesystem::temp_directory_path() / ("velk-kinesis-test-" + core::new_uuid_string());
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{dir};
    {
        auto store = core::store::Store::open(dir, false);
        ASSERT_TRUE(store) << store.error().display();
        auto db = (*store)->db("kinesis", storage::migrations().first(1));
        ASSERT_TRUE(db) << db.error().display();
        auto r = (*db)->with_transaction([](core::sqlite::Connection& c) -> core::Result<void> {
            auto n = c.execute("INSERT INTO tokens (token, account_id, region, kind, payload, expires) "
                               "VALUES ('t', '1', 'us-east-1', 'iterator', '{}', 5)");
            if (!n) return core::fail(std::move(n.error()));
            return {};
        });
        ASSERT_TRUE(r) << r.error().display();
    }
    auto store = core::store::Store::open(dir, false);
    ASSERT_TRUE(store) << store.error().display();
    auto svc = KinesisService::create(**store);
    ASSERT_TRUE(svc) << svc.error().display();
    auto plan = (*svc)->db().with_transaction([](core::sqlite::Connection& c) -> core::Result<std::string> {
        auto index = c.query_one<std::string>(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'tokens' AND name = 'tokens_expires'");
        if (!index) return core::fail(std::move(index.error()));
        auto tokens = c.query_one<std::int64_t>("SELECT COUNT(*) FROM tokens WHERE expires = 5");
        if (!tokens) return core::fail(std::move(tokens.error()));
        return index->value_or("") + " " + std::to_string(tokens->value_or(-1));
    });
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(*plan, "CREATE INDEX tokens_expires ON tokens (expires) 1");
}

namespace {

// A data directory whose disk is under its margin from the start (its
// reserve file was given back and a reserve larger than any disk cannot be
// made again): reads store no row there. What the tests set up first is
// written in a FreeingScope, which a full disk still lets through.
class KinesisShortOfSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        open();
        ASSERT_FALSE(kinesis->db().room_for_data());
        core::store::FreeingScope setup;
        model::CreateStreamInput req;
        req.stream_name = "s";
        req.shard_count = 2;
        ASSERT_TRUE(service::create_stream(*kinesis, ctx, req));
        for (int shard = 0; shard < 2; ++shard) {
            for (int i = 0; i < 5; ++i) {
                model::PutRecordInput put;
                put.stream_name = "s";
                put.data = std::to_string(shard) + ":" + std::to_string(i);
                put.partition_key = "k";
                put.explicit_hash_key = shard == 0 ? "1" : "170141183460469231731687303715884105729";
                auto r = service::put_record(*kinesis, ctx, put);
                ASSERT_TRUE(r) << r.error().display();
            }
        }
    }
    void TearDown() override {
        kinesis.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void open() {
        kinesis.reset();
        store.reset();
        std::ofstream(dir / "velk.reserve").close();
        store = core::store::Store::open(dir, false, std::uint64_t{1} << 62).value();
        kinesis = KinesisService::create(*store).value();
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
        ctx.request_id = "req";
    }

    std::string iterator(int shard, const core::RequestContext& in) {
        model::GetShardIteratorInput req;
        req.stream_name = "s";
        req.shard_id = "shardId-00000000000" + std::to_string(shard);
        req.shard_iterator_type = "TRIM_HORIZON";
        auto r = service::get_shard_iterator(*kinesis, in, req);
        EXPECT_TRUE(r) << r.error().display();
        return r ? r->shard_iterator.value_or("") : "";
    }
    core::Result<model::GetRecordsOutput> read(const std::string& it, int limit = 10,
                                               const core::RequestContext* in = nullptr) {
        model::GetRecordsInput req;
        req.shard_iterator = it;
        req.limit = limit;
        return service::get_records(*kinesis, in ? *in : ctx, req);
    }
    std::int64_t token_rows() {
        return kinesis->db()
            .with_read([](core::sqlite::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM tokens"); })
            .value()
            .value_or(-1);
    }

    core::clock::ManualClock clock{1'700'000'000'000};
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velk-kinesis-short-" + core::new_uuid_string());
    std::shared_ptr<core::store::Store> store;
    std::shared_ptr<KinesisService> kinesis;
    core::RequestContext ctx;
};

// Two readers and a pager, their calls interleaved, each keep what they
// were given for its five minutes; no token takes a row.
TEST_F(KinesisShortOfSpaceTest, TokensCarryTheirStateAndLiveTheirFiveMinutes) {
    model::ListShardsInput list;
    list.stream_name = "s";
    list.max_results = 1;
    auto page = service::list_shards(*kinesis, ctx, list);
    ASSERT_TRUE(page && page->next_token) << (page ? "" : page.error().display());
    std::string its[2] = {iterator(0, ctx), iterator(1, ctx)};
    std::vector<std::string> read_back[2];
    for (int step = 0; step < 3; ++step) {
        for (int shard = 0; shard < 2; ++shard) {
            auto got = read(its[shard], 2);
            ASSERT_TRUE(got) << got.error().display();
            for (const auto& r : got->records) read_back[shard].push_back(r.data);
            its[shard] = got->next_shard_iterator.value_or("");
        }
    }
    for (int shard = 0; shard < 2; ++shard) {
        std::vector<std::string> want;
        for (int i = 0; i < 5; ++i) want.push_back(std::to_string(shard) + ":" + std::to_string(i));
        EXPECT_EQ(read_back[shard], want);
    }
    EXPECT_EQ(token_rows(), 0);

    model::ListShardsInput next;
    next.next_token = page->next_token;
    const std::string first = iterator(0, ctx);
    clock.advance(300s);  // exactly at its end: still valid
    auto rest = service::list_shards(*kinesis, ctx, next);
    ASSERT_TRUE(rest) << rest.error().display();
    ASSERT_EQ(rest->shards.size(), 1u);
    EXPECT_EQ(rest->shards[0].shard_id, "shardId-000000000001");
    auto again = read(first);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->records.size(), 5u);

    clock.advance(1ms);
    auto expired = read(first);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, "ExpiredIteratorException");
    EXPECT_EQ(expired.error().message, "Token expired");
    auto expired_page = service::list_shards(*kinesis, ctx, next);
    ASSERT_FALSE(expired_page);
    EXPECT_EQ(expired_page.error().code, "ExpiredNextTokenException");
}

// A carried token answers to its caller, its kind and its stream only; a
// damaged one is no token at all.
TEST_F(KinesisShortOfSpaceTest, CarriedTokensAreBoundAndGoWithTheirStream) {
    const std::string it = iterator(0, ctx);
    {
        // The longest: a name of 128 characters, the largest position, a
        // long region.
        core::RequestContext far = ctx;
        far.region = "ap-southeast-2";
        core::store::FreeingScope setup;
        model::CreateStreamInput req;
        req.stream_name = std::string(128, 'n');
        req.shard_count = 1;
        ASSERT_TRUE(service::create_stream(*kinesis, far, req));
        model::GetShardIteratorInput at;
        at.stream_name = req.stream_name;
        at.shard_id = "shardId-000000000000";
        at.shard_iterator_type = "AT_SEQUENCE_NUMBER";
        at.starting_sequence_number = "9223372036854775806";
        auto longest = service::get_shard_iterator(*kinesis, far, at);
        ASSERT_TRUE(longest) << longest.error().display();
        EXPECT_LE(longest->shard_iterator.value_or("").size(), 512u);
    }
    core::RequestContext other = ctx;
    other.region = "eu-west-1";
    std::string damaged = it;
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    model::ListShardsInput as_page;
    as_page.next_token = it;
    for (const auto& r : {read(it, 10, &other), read(damaged), read("not a token")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Invalid token");
    }
    auto page = service::list_shards(*kinesis, ctx, as_page);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, "Invalid token");

    // It survives a restart, but not its stream, nor a stream of the same
    // name made after.
    open();
    ASSERT_TRUE(read(it));
    core::store::FreeingScope deletes;
    model::DeleteStreamInput del;
    del.stream_name = "s";
    ASSERT_TRUE(service::delete_stream(*kinesis, ctx, del));
    clock.advance(1s);
    model::CreateStreamInput again;
    again.stream_name = "s";
    again.shard_count = 2;
    ASSERT_TRUE(service::create_stream(*kinesis, ctx, again));
    auto gone = read(it);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Invalid token");
}

// A deletion cut after its mark: nothing finds the stream, its name stays
// taken, and the next start deletes it with its records.
TEST_F(KinesisShortOfSpaceTest, AStreamMarkedForDeletionIsGoneAfterTheNextStart) {
    const std::string arn = "arn:aws:kinesis:us-east-1:123456789012:stream/s";
    {
        core::store::FreeingScope mark;
        ASSERT_TRUE(kinesis->db().with_transaction([&](core::sqlite::Connection& c) {
            return storage::mark_stream_deleting(c, arn);
        }));
        // As DeleteStream's own mark does: what puts kept of it goes.
        kinesis->put_targets.changed();
    }
    model::DescribeStreamInput d;
    d.stream_name = "s";
    auto described = service::describe_stream(*kinesis, ctx, d);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error().code, "ResourceNotFoundException");
    auto listed = service::list_streams(*kinesis, ctx, {});
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->stream_names.empty());
    model::PutRecordInput put;
    put.stream_name = "s";
    put.data = "x";
    put.partition_key = "k";
    core::store::FreeingScope writes;
    auto refused = service::put_record(*kinesis, ctx, put);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "ResourceNotFoundException");
    model::CreateStreamInput create;
    create.stream_name = "s";
    create.shard_count = 1;
    auto taken = service::create_stream(*kinesis, ctx, create);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, "ResourceInUseException");

    open();
    auto rows = kinesis->db().with_read([](core::sqlite::Connection& c) -> core::Result<std::int64_t> {
        auto n = VELK_TRY(c.query_one<std::int64_t>("SELECT (SELECT COUNT(*) FROM streams) + (SELECT COUNT(*) FROM records)"));
        return n.value_or(-1);
    });
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, 0);
    core::store::FreeingScope on_the_new_store;
    auto made = service::create_stream(*kinesis, ctx, create);
    ASSERT_TRUE(made) << made.error().display();
}

}  // namespace
