// Load generator for velk's DynamoDB: N concurrent keep-alive HTTP clients
// against a running server.
//
//   bench_dynamodb_load --port 5070 --clients 32 --seconds 5 --mode both
//
// "put" issues PutItem of items of --item-bytes (1 KiB by default) over a key
// space of --keys keys; "get" issues GetItem of those keys (run after "put",
// or use "both"). Reports requests per second and p50/p99/max latency of
// single requests.
//
// "batch" issues BatchWriteItem of 25 items into one partition of a table
// with a sort key ("{table}-sorted", 400 partitions); "query" issues Query
// of one page of 25 items of one partition (run after "batch", or use
// "sorted" for batch then query).
#include "load_client.h"

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    std::string mode = "both";
    std::string table = "bench-load";
    int item_bytes = 1024;
    int keys = 10000;
};

JsonClient open_client(const Options& o) { return JsonClient(o.host, o.port, "DynamoDB_20120810.", "dynamodb"); }


void usage() {
    std::cout << "usage: bench_dynamodb_load [--host H] [--port P] [--clients N] [--seconds S]\n"
                 "                           [--mode put|get|both] [--table NAME] [--item-bytes B] [--keys K]\n"
                 "  put   PutItem of B-byte items over K keys as fast as each client can\n"
                 "  get   GetItem of those keys (the table must hold them: run put first)\n"
                 "  both  put for S seconds, then get for S seconds\n"
                 "  batch   BatchWriteItem of 25 B-byte items into one partition of {table}-sorted\n"
                 "  query   Query of a page of 25 items of one partition (run batch first)\n"
                 "  sorted  batch for S seconds, then query for S seconds\n"
                 "Defaults: 127.0.0.1:5070, 32 clients, 5 seconds, both, table bench-load, 1024-byte items, "
                 "10000 keys.\n";
}

Options parse(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host),
                 flag("--port", o.port),
                 flag("--clients", o.clients),
                 flag("--seconds", o.seconds),
                 flag("--mode", o.mode),
                 flag("--table", o.table),
                 flag("--item-bytes", o.item_bytes),
                 flag("--keys", o.keys)},
                usage);
    return o;
}

std::string key_json(int k) { return "{\"pk\":{\"S\":\"key-" + std::to_string(k) + "\"}}"; }

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    {
        auto admin = open_client(o);
        auto [status, body] = admin.call(
            "CreateTable", "{\"TableName\":\"" + o.table +
                               "\",\"BillingMode\":\"PAY_PER_REQUEST\","
                               "\"KeySchema\":[{\"AttributeName\":\"pk\",\"KeyType\":\"HASH\"}],"
                               "\"AttributeDefinitions\":[{\"AttributeName\":\"pk\",\"AttributeType\":\"S\"}]}");
        if (status != 200 && body.find("ResourceInUseException") == std::string::npos) {
            std::cerr << "CreateTable failed: " << status << " " << body << "\n";
            return 1;
        }
    }
    const std::string sorted = o.table + "-sorted";
    {
        auto admin = open_client(o);
        auto [status, body] = admin.call(
            "CreateTable", "{\"TableName\":\"" + sorted +
                               "\",\"BillingMode\":\"PAY_PER_REQUEST\","
                               "\"KeySchema\":[{\"AttributeName\":\"pk\",\"KeyType\":\"HASH\"},"
                               "{\"AttributeName\":\"sk\",\"KeyType\":\"RANGE\"}],"
                               "\"AttributeDefinitions\":[{\"AttributeName\":\"pk\",\"AttributeType\":\"S\"},"
                               "{\"AttributeName\":\"sk\",\"AttributeType\":\"N\"}]}");
        if (status != 200 && body.find("ResourceInUseException") == std::string::npos) {
            std::cerr << "CreateTable failed: " << status << " " << body << "\n";
            return 1;
        }
    }
    // An item of about --item-bytes: the key, a number and one string.
    const std::string payload(static_cast<std::size_t>(std::max(0, o.item_bytes - 40)), 'x');

    // Each client picks keys from its own fixed-seed sequence.
    struct Worker {
        JsonClient client;
        std::mt19937 rng;
        std::uniform_int_distribution<int> pick;
    };
    auto run = [&](const char* label, const std::string& operation, auto&& body_of) {
        report(label, run_clients(
                          o.clients, o.seconds,
                          [&](int i) {
                              return Worker{open_client(o), std::mt19937(static_cast<unsigned>(i) * 7919u + 1),
                                            std::uniform_int_distribution<int>(0, o.keys - 1)};
                          },
                          [&](Worker& w, int, long, Recorder& r) {
                              std::string body = body_of(w.pick(w.rng));
                              r.timed([&] { return w.client.call(operation, body); });
                          }));
    };

    if (o.mode == "put" || o.mode == "both") {
        run("put", "PutItem", [&](int k) {
            return "{\"TableName\":\"" + o.table + "\",\"Item\":{\"pk\":{\"S\":\"key-" + std::to_string(k) +
                   "\"},\"n\":{\"N\":\"" + std::to_string(k) + "\"},\"data\":{\"S\":\"" + payload + "\"}}}";
        });
    }
    if (o.mode == "get" || o.mode == "both") {
        run("get", "GetItem", [&](int k) { return "{\"TableName\":\"" + o.table + "\",\"Key\":" + key_json(k) + "}"; });
    }
    constexpr int kPartitions = 400;
    if (o.mode == "batch" || o.mode == "sorted") {
        run("batch", "BatchWriteItem", [&](int k) {
            // 25 distinct sort keys of one partition; 40 batches fill 1000.
            const std::string pk = "p-" + std::to_string(k % kPartitions);
            const int base = 25 * ((k / kPartitions) % 40);
            std::string body = "{\"RequestItems\":{\"" + sorted + "\":[";
            for (int j = 0; j < 25; ++j) {
                if (j) body += ",";
                body += "{\"PutRequest\":{\"Item\":{\"pk\":{\"S\":\"" + pk + "\"},\"sk\":{\"N\":\"" +
                        std::to_string(base + j) + "\"},\"data\":{\"S\":\"" + payload + "\"}}}}";
            }
            return body + "]}}";
        });
    }
    if (o.mode == "query" || o.mode == "sorted") {
        run("query", "Query", [&](int k) {
            return "{\"TableName\":\"" + sorted +
                   "\",\"KeyConditionExpression\":\"pk = :p\",\"Limit\":25,"
                   "\"ExpressionAttributeValues\":{\":p\":{\"S\":\"p-" +
                   std::to_string(k % kPartitions) + "\"}}}";
        });
    }
    return 0;
}
