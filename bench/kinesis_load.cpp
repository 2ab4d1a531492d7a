// Load generator for velk's Kinesis: N concurrent keep-alive HTTP clients
// against a running server.
//
//   bench_kinesis_load --port 5070 --clients 16 --seconds 10 --mode put
//   bench_kinesis_load --port 5070 --clients 16 --seconds 10 --mode get
//   bench_kinesis_load --port 5070 --clients 32 --seconds 10 --mode put1
//
// "put" sends PutRecords of --batch records of --record-bytes each, spread
// over the stream's shards by partition key; "put1" sends PutRecord of one
// such record. "get" first fills the stream
// (--fill records), then every client reads its shard from TRIM_HORIZON in
// pages of --limit records, starting over when it reaches the end. Reports
// records per second besides the request figures.
#include "load_client.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 16;
    double seconds = 10;
    std::string mode = "put";
    std::string stream = "bench-kinesis";
    int shards = 16;
    int batch = 500;
    int record_bytes = 1024;
    int limit = 10000;
    int fill = 200000;
};

JsonClient open_client(const Options& o) { return JsonClient(o.host, o.port, "Kinesis_20131202.", "kinesis"); }

std::string find_member(const std::string& body, const std::string& name) {
    auto key = "\"" + name + "\":\"";
    auto p = body.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    return body.substr(p, body.find('"', p) - p);
}

std::size_t count(const std::string& body, const std::string& what) {
    std::size_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + what.size())) ++n;
    return n;
}

// Standard base64 of record_bytes bytes of 'x' ("eHh4" per three bytes).
std::string record_data(const Options& o) {
    std::string data;
    for (int i = 0; i + 3 <= o.record_bytes; i += 3) data += "eHh4";
    int rest = o.record_bytes % 3;
    if (rest == 1) data += "eA==";
    if (rest == 2) data += "eHg=";
    return data;
}

// A PutRecord body whose key is made of `salt`.
std::string put1_body(const Options& o, const std::string& data, long salt) {
    return "{\"StreamName\":" + json_string(o.stream) + ",\"Data\":\"" + data + "\",\"PartitionKey\":\"k" +
           std::to_string(salt) + "\"}";
}

// A PutRecords body of `batch` records whose keys differ by `salt`.
std::string put_body(const Options& o, long salt) {
    const std::string data = record_data(o);
    std::string body = "{\"StreamName\":" + json_string(o.stream) + ",\"Records\":[";
    for (int i = 0; i < o.batch; ++i) {
        if (i) body += ',';
        body += "{\"Data\":\"" + data + "\",\"PartitionKey\":\"k" + std::to_string(salt) + "-" + std::to_string(i) +
                "\"}";
    }
    return body + "]}";
}

void usage() {
    std::puts(
        "bench_kinesis_load: Kinesis PutRecords / GetRecords throughput against a running velk-server\n"
        "  --host H            server host (127.0.0.1)\n"
        "  --port P            server port (5070)\n"
        "  --clients N         concurrent connections (16)\n"
        "  --seconds S         run time (10)\n"
        "  --mode put|put1|get what to send (put)\n"
        "  --stream NAME       stream, created when missing (bench-kinesis)\n"
        "  --shards N          shards of a new stream (16)\n"
        "  --batch N           records per PutRecords (500)\n"
        "  --record-bytes N    data bytes per record (1024)\n"
        "  --limit N           records per GetRecords page (10000)\n"
        "  --fill N            records written before a get run (200000)");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--mode", o.mode), flag("--stream", o.stream),
                 flag("--shards", o.shards), flag("--batch", o.batch), flag("--record-bytes", o.record_bytes),
                 flag("--limit", o.limit), flag("--fill", o.fill)},
                usage);
    if (o.mode != "put" && o.mode != "put1" && o.mode != "get") {
        usage();
        return 2;
    }
    {
        JsonClient setup = open_client(o);
        setup.call("CreateStream", "{\"StreamName\":" + json_string(o.stream) +
                                       ",\"ShardCount\":" + std::to_string(o.shards) + "}");
        if (o.mode == "get") {
            for (long written = 0, n = 0; written < o.fill; written += o.batch, ++n) {
                auto [status, body] = setup.call("PutRecords", put_body(o, n));
                if (status != 200) {
                    std::cerr << "fill failed: " << status << " " << body << "\n";
                    return 1;
                }
            }
        }
    }

    std::atomic<std::uint64_t> records{0};
    Results r;
    if (o.mode == "put") {
        r = run_clients(o.clients, o.seconds, [&](int) { return open_client(o); },
                        [&](JsonClient& c, int i, long n, Recorder& rec) {
                            std::string body = put_body(o, i * 1000000L + n);
                            auto res = rec.timed([&] { return c.call("PutRecords", body); });
                            if (res.first == 200) records += static_cast<std::uint64_t>(o.batch);
                        });
    } else if (o.mode == "put1") {
        const std::string data = record_data(o);
        r = run_clients(o.clients, o.seconds, [&](int) { return open_client(o); },
                        [&](JsonClient& c, int i, long n, Recorder& rec) {
                            std::string body = put1_body(o, data, i * 1000000L + n);
                            auto res = rec.timed([&] { return c.call("PutRecord", body); });
                            if (res.first == 200) ++records;
                        });
    } else {
        struct Reader {
            JsonClient client;
            std::string shard;
            std::string iterator;
        };
        auto fresh = [&](Reader& reader) {
            auto [status, body] = reader.client.call(
                "GetShardIterator", "{\"StreamName\":" + json_string(o.stream) + ",\"ShardId\":\"" + reader.shard +
                                        "\",\"ShardIteratorType\":\"TRIM_HORIZON\"}");
            reader.iterator = status == 200 ? find_member(body, "ShardIterator") : std::string();
        };
        r = run_clients(
            o.clients, o.seconds,
            [&](int i) {
                char id[32];
                std::snprintf(id, sizeof id, "shardId-%012d", i % o.shards);
                Reader reader{open_client(o), id, {}};
                fresh(reader);
                return reader;
            },
            [&](Reader& reader, int, long, Recorder& rec) {
                std::string body = "{\"ShardIterator\":\"" + reader.iterator +
                                   "\",\"Limit\":" + std::to_string(o.limit) + "}";
                auto res = rec.timed([&] { return reader.client.call("GetRecords", body); });
                std::size_t got = res.first == 200 ? count(res.second, "\"SequenceNumber\"") : 0;
                records += got;
                reader.iterator = find_member(res.second, "NextShardIterator");
                if (got == 0 || reader.iterator.empty()) fresh(reader);
            });
    }
    report(o.mode.c_str(), r);
    std::printf("records=%llu records_per_second=%.0f\n", static_cast<unsigned long long>(records.load()),
                r.seconds > 0 ? static_cast<double>(records.load()) / r.seconds : 0.0);
    return r.errors == 0 ? 0 : 1;
}
