// Load generator for velk's SQS: N concurrent keep-alive HTTP clients against
// a running server.
//
//   bench_sqs_load --port 5070 --clients 8 --seconds 5 --mode send
//   bench_sqs_load --port 5070 --clients 8 --seconds 5 --mode cycle
//
// "send" issues SendMessage as fast as each client can; "cycle" first fills
// the queue, then each client runs ReceiveMessage followed by DeleteMessage.
// Reports requests per second and p50/p99/max latency of single requests.
#include "load_client.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 8;
    double seconds = 5;
    std::string mode = "send";
    std::string queue = "bench-load";
    int body_bytes = 100;
};

JsonClient open_client(const Options& o) { return JsonClient(o.host, o.port, "AmazonSQS.", "sqs"); }


// The text of the first string member `name` of a compact JSON body.
std::string find_member(const std::string& body, const std::string& name) {
    auto key = "\"" + name + "\":\"";
    auto p = body.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    auto e = body.find('"', p);
    return body.substr(p, e - p);
}

void usage() {
    std::cout << "usage: bench_sqs_load [--host H] [--port P] [--clients N] [--seconds S] [--mode send|cycle|both]\n"
                 "                      [--queue NAME] [--body-bytes B]\n"
                 "  send   SendMessage as fast as each client can\n"
                 "  cycle  fill the queue for S seconds, then ReceiveMessage + DeleteMessage for S seconds\n"
                 "  both   send for S seconds, then receive + delete for S seconds\n"
                 "Defaults: 127.0.0.1:5070, 8 clients, 5 seconds, send, queue bench-load, 100-byte bodies.\n";
}

Options parse(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host),
                 flag("--port", o.port),
                 flag("--clients", o.clients),
                 flag("--seconds", o.seconds),
                 flag("--mode", o.mode),
                 flag("--queue", o.queue),
                 flag("--body-bytes", o.body_bytes)},
                usage);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    std::string url;
    {
        auto admin = open_client(o);
        auto [status, body] = admin.call("CreateQueue", "{\"QueueName\":" + json_string(o.queue) + "}");
        if (status != 200) {
            std::cerr << "CreateQueue failed: " << status << " " << body << "\n";
            return 1;
        }
        url = find_member(body, "QueueUrl");
        admin.call("PurgeQueue", "{\"QueueUrl\":" + json_string(url) + "}");
    }
    const std::string send_body = "{\"MessageBody\":" + json_string(std::string(o.body_bytes, 'x')) +
                                  ",\"QueueUrl\":" + json_string(url) + "}";
    const std::string receive_body = "{\"MaxNumberOfMessages\":1,\"QueueUrl\":" + json_string(url) + "}";

    auto run = [&](const char* label, auto&& work) {
        report(label, run_clients(
                          o.clients, o.seconds, [&](int) { return open_client(o); },
                          [&](JsonClient& c, int, long, Recorder& r) { work(c, r); }));
    };

    auto timed = [](JsonClient& c, const std::string& op, const std::string& body, Recorder& r) {
        return r.timed([&] { return c.call(op, body); });
    };

    if (o.mode == "send" || o.mode == "both") {
        run("send", [&](JsonClient& c, Recorder& r) {
            timed(c, "SendMessage", send_body, r);
        });
    }
    if (o.mode == "cycle" || o.mode == "both") {
        if (o.mode == "cycle") {
            // Fill the queue so that receives find messages.
            run("fill", [&](JsonClient& c, Recorder& r) {
                timed(c, "SendMessage", send_body, r);
            });
        }
        run("recv+del", [&](JsonClient& c, Recorder& r) {
            auto [status, body] = timed(c, "ReceiveMessage", receive_body, r);
            auto handle = find_member(body, "ReceiptHandle");
            if (handle.empty()) return;
            timed(c, "DeleteMessage",
                  "{\"QueueUrl\":" + json_string(url) + ",\"ReceiptHandle\":" + json_string(handle) + "}", r);
        });
    }
    return 0;
}
