// CloudFormation stacks over HTTP: CreateStack then DeleteStack of a
// 20-resource template (4 queues, 4 topics, 4 buckets, 4 tables, 4 roles) by
// N keep-alive clients, and DescribeStacks of one stack by N clients while
// other clients keep creating and deleting stacks.
//
//   velk-server --port 5070 --ephemeral        (or --data-dir DIR for on disk)
//   bench_cloudformation_stacks --port 5070 --clients 32 --seconds 10
//
// CreateStack answers once the stack is CREATE_COMPLETE, so its latency is
// the time to provision all twenty resources; DeleteStack answers once they
// are gone. A stack is counted when both answered 200 and DescribeStacks
// would show CREATE_COMPLETE (a failed creation counts as an error).
//
// Before those phases: CreateStack and DeleteStack of one stack of 100 and
// of 500 queues (the time and its growth: linear growth is 5x); the same
// sizes of named queues created, updated in place (every queue's
// VisibilityTimeout), renamed (every queue replaced: the new one made, the
// old one set aside, then deleted by the cleanup step) and deleted; a one-queue
// stack created and deleted beside a 500-queue creation, against the same
// alone; and, with --server-pid, the server's memory after 100 stacks of
// twenty resources each went through five operations (create, three
// updates, delete).
#include "load_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 10;
    int creators = 4;
    long server_pid = 0;
    bool sizes_only = false;
};

void usage() {
    std::puts(
        "bench_cloudformation_stacks: stacks created and deleted per second, and DescribeStacks beside them\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --clients N     concurrent keep-alive clients of each phase (32)\n"
        "  --seconds S     how long each phase runs (10)\n"
        "  --creators N    clients creating and deleting stacks during the DescribeStacks phase (4)\n"
        "  --server-pid P  the server's process, whose memory is reported (none: not reported)\n"
        "  --sizes-only    only the stack sizes, the small stack beside a big one and the memory phase");
}

// application/x-www-form-urlencoded escaping of a value.
std::string form_escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Every name is generated from the stack's, so stacks never collide.
std::string twenty_resources() {
    std::string r = "{\"Resources\":{";
    const char* table =
        "{\"Type\":\"AWS::DynamoDB::Table\",\"Properties\":{\"BillingMode\":\"PAY_PER_REQUEST\","
        "\"AttributeDefinitions\":[{\"AttributeName\":\"id\",\"AttributeType\":\"S\"}],"
        "\"KeySchema\":[{\"AttributeName\":\"id\",\"KeyType\":\"HASH\"}]}}";
    const char* role =
        "{\"Type\":\"AWS::IAM::Role\",\"Properties\":{\"AssumeRolePolicyDocument\":{\"Version\":\"2012-10-17\","
        "\"Statement\":[{\"Effect\":\"Allow\",\"Principal\":{\"Service\":\"lambda.amazonaws.com\"},"
        "\"Action\":\"sts:AssumeRole\"}]}}}";
    bool first = true;
    for (int i = 0; i < 4; ++i) {
        auto add = [&](const std::string& id, const std::string& def) {
            if (!first) r += ",";
            first = false;
            r += "\"" + id + "\":" + def;
        };
        std::string n = std::to_string(i);
        add("Queue" + n, "{\"Type\":\"AWS::SQS::Queue\",\"Properties\":{\"VisibilityTimeout\":30}}");
        add("Topic" + n, "{\"Type\":\"AWS::SNS::Topic\"}");
        add("Bucket" + n, "{\"Type\":\"AWS::S3::Bucket\"}");
        add("Table" + n, table);
        add("Role" + n, role);
    }
    return r + "},\"Outputs\":{\"Url\":{\"Value\":{\"Ref\":\"Queue0\"}}}}";
}

class Client {
public:
    explicit Client(const Options& o) : connection_(o.host, o.port) {}
    std::pair<unsigned, std::string> call(const std::string& form) {
        return connection_.post("application/x-www-form-urlencoded", {}, auth_, form);
    }

private:
    Connection connection_;
    std::string auth_ = unsigned_auth("cloudformation");
};

struct StackForms {
    std::string create_prefix;  // up to the stack name
    std::string create_suffix;  // the template
    std::string create(const std::string& name) const { return create_prefix + name + create_suffix; }
    static std::string remove(const std::string& name) {
        return "Action=DeleteStack&Version=2010-05-15&StackName=" + name;
    }
};

StackForms forms() {
    return {"Action=CreateStack&Version=2010-05-15&StackName=",
            "&TemplateBody=" + form_escape(twenty_resources())};
}

std::string queues(int count, int visibility = 30) {
    std::string r = "{\"Resources\":{";
    for (int i = 0; i < count; ++i) {
        if (i) r += ",";
        r += "\"Q" + std::to_string(i) + "\":{\"Type\":\"AWS::SQS::Queue\",\"Properties\":{\"VisibilityTimeout\":" +
             std::to_string(visibility) + "}}";
    }
    return r + "}}";
}

// Queues named "{prefix}{i}", so that a new prefix replaces every one.
std::string named_queues(int count, const std::string& prefix, int visibility) {
    std::string r = "{\"Resources\":{";
    for (int i = 0; i < count; ++i) {
        if (i) r += ",";
        r += "\"Q" + std::to_string(i) + "\":{\"Type\":\"AWS::SQS::Queue\",\"Properties\":{\"QueueName\":\"" + prefix +
             std::to_string(i) + "\",\"VisibilityTimeout\":" + std::to_string(visibility) + "}}";
    }
    return r + "}}";
}

std::string stack_name(const char* phase, int client, long n) {
    return std::string("bench-") + phase + "-" + std::to_string(client) + "-" + std::to_string(n);
}

// One stack created then deleted; the CreateStack latency goes to `creates`,
// the DeleteStack latency to `deletes`. An error body is printed once.
void create_and_delete(Client& client, const StackForms& f, const std::string& name, Recorder& creates,
                       Recorder& deletes) {
    static std::atomic<bool> told{false};
    auto created = creates.timed([&] { return client.call(f.create(name)); });
    if (created.first != 200 && !told.exchange(true))
        std::fprintf(stderr, "CreateStack: status %u: %s\n", created.first, created.second.c_str());
    auto deleted = deletes.timed([&] { return client.call(StackForms::remove(name)); });
    if (deleted.first != 200 && !told.exchange(true))
        std::fprintf(stderr, "DeleteStack: status %u: %s\n", deleted.first, deleted.second.c_str());
}

Results merge(std::vector<Recorder>& parts, double seconds) {
    Results r;
    for (auto& p : parts) {
        r.latencies_us.insert(r.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
        r.errors += p.errors;
    }
    std::sort(r.latencies_us.begin(), r.latencies_us.end());
    r.seconds = seconds;
    return r;
}

// `clients` threads create and delete stacks for `seconds`.
void churn(const Options& o, int clients, const char* phase) {
    const auto f = forms();
    std::vector<Recorder> creates(static_cast<std::size_t>(clients)), deletes(static_cast<std::size_t>(clients));
    auto run = run_clients(
        clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& client, int index, long n, Recorder& both) {
            auto& c = creates[static_cast<std::size_t>(index)];
            auto& d = deletes[static_cast<std::size_t>(index)];
            both.timed([&] {
                create_and_delete(client, f, stack_name(phase, index, n), c, d);
                return 200;
            });
        });
    auto created = merge(creates, run.seconds);
    auto deleted = merge(deletes, run.seconds);
    std::printf("%d clients, 20 resources a stack: %.1f stacks created and deleted per second (%zu in %.1fs)\n",
                clients, static_cast<double>(run.requests()) / run.seconds, run.requests(), run.seconds);
    report("create", created);
    report("delete", deleted);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds one call took; a failure is printed and ends the bench.
double timed_call(Client& client, const std::string& form, const char* what) {
    auto start = std::chrono::steady_clock::now();
    auto answer = client.call(form);
    double took = seconds_since(start);
    if (answer.first != 200) {
        std::fprintf(stderr, "%s: status %u: %s\n", what, answer.first, answer.second.c_str());
        std::exit(1);
    }
    return took;
}

std::string create_form(const std::string& name, const std::string& body) {
    return "Action=CreateStack&Version=2010-05-15&StackName=" + name + "&TemplateBody=" + form_escape(body);
}

void sizes(const Options& o) {
    Client client(o);
    double create[2], remove[2];
    const int counts[2] = {100, 500};
    for (int i = 0; i < 2; ++i) {
        std::string name = "bench-size-" + std::to_string(counts[i]);
        create[i] = timed_call(client, create_form(name, queues(counts[i])), "CreateStack");
        remove[i] = timed_call(client, StackForms::remove(name), "DeleteStack");
        std::printf("%d queues: CreateStack %.3fs, DeleteStack %.3fs\n", counts[i], create[i], remove[i]);
    }
    std::printf("growth from 100 to 500 queues (linear: 5x): CreateStack %.1fx, DeleteStack %.1fx\n",
                create[1] / create[0], remove[1] / remove[0]);
}

std::string update_form(const std::string& name, const std::string& body) {
    return "Action=UpdateStack&Version=2010-05-15&StackName=" + name + "&TemplateBody=" + form_escape(body);
}

// CreateStack, an in-place UpdateStack, a replacing UpdateStack (every queue
// renamed) and DeleteStack of 100 and of 500 named queues.
void update_sizes(const Options& o) {
    Client client(o);
    const int counts[2] = {100, 500};
    double took[2][4];
    const char* what[4] = {"CreateStack", "UpdateStack in place", "UpdateStack renaming", "DeleteStack"};
    for (int i = 0; i < 2; ++i) {
        const int n = counts[i];
        const std::string name = "bench-update-" + std::to_string(n);
        // Short names: 500 of them stay under the 51,200 bytes of a TemplateBody.
        const std::string first = "a" + std::to_string(n) + "-";
        const std::string second = "b" + std::to_string(n) + "-";
        took[i][0] = timed_call(client, create_form(name, named_queues(n, first, 30)), what[0]);
        took[i][1] = timed_call(client, update_form(name, named_queues(n, first, 45)), what[1]);
        took[i][2] = timed_call(client, update_form(name, named_queues(n, second, 45)), what[2]);
        took[i][3] = timed_call(client, StackForms::remove(name), what[3]);
        std::printf("%d named queues: CreateStack %.3fs, in place %.3fs, renaming %.3fs, DeleteStack %.3fs\n", n,
                    took[i][0], took[i][1], took[i][2], took[i][3]);
    }
    std::printf("growth from 100 to 500 named queues (linear: 5x): CreateStack %.1fx, in place %.1fx, renaming %.1fx, "
                "DeleteStack %.1fx\n",
                took[1][0] / took[0][0], took[1][1] / took[0][1], took[1][2] / took[0][2], took[1][3] / took[0][3]);
}

// A one-queue stack created and deleted alone, then while a 500-queue stack
// is being created.
void beside(const Options& o) {
    auto small = [&](const char* phase, std::atomic<bool>* until_done) {
        Client client(o);
        Recorder r;
        const std::string body = queues(1);
        for (long n = 0; until_done ? !until_done->load() : n < 20; ++n) {
            std::string name = std::string("bench-small-") + phase + "-" + std::to_string(n);
            r.timed([&] { return client.call(create_form(name, body)); });
            r.timed([&] { return client.call(StackForms::remove(name)); });
        }
        Results res;
        res.latencies_us = r.latencies_us;
        res.errors = r.errors;
        std::sort(res.latencies_us.begin(), res.latencies_us.end());
        res.seconds = 1;
        report(phase, res);
    };
    std::printf("one-queue CreateStack and DeleteStack, alone:\n");
    small("alone", nullptr);
    std::atomic<bool> done{false};
    double big = 0;
    std::thread creating([&] {
        Client client(o);
        big = timed_call(client, create_form("bench-big", queues(500)), "CreateStack");
        done = true;
    });
    // Begins once the big stack is in progress.
    Client watcher(o);
    while (!done.load()) {
        auto d = watcher.call("Action=DescribeStacks&Version=2010-05-15&StackName=bench-big");
        if (d.first == 200 && d.second.find("CREATE_IN_PROGRESS") != std::string::npos) break;
    }
    std::printf("the same beside a 500-queue CreateStack:\n");
    small("beside", &done);
    creating.join();
    std::printf("the 500-queue CreateStack took %.3fs\n", big);
    timed_call(watcher, StackForms::remove("bench-big"), "DeleteStack");
}

std::string status_line(long pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return line;
    return std::string(key) + " unknown";
}

void memory(const Options& o) {
    if (o.server_pid <= 0) return;
    std::printf("server before: %s, %s\n", status_line(o.server_pid, "VmRSS:").c_str(),
                status_line(o.server_pid, "VmHWM:").c_str());
    Client client(o);
    auto start = std::chrono::steady_clock::now();
    const std::string body = twenty_resources();
    for (int i = 0; i < 100; ++i) {
        std::string name = "bench-memory-" + std::to_string(i);
        timed_call(client, create_form(name, body), "CreateStack");
        for (int u = 0; u < 3; ++u) {
            std::string changed = body;
            auto at = changed.find("\"VisibilityTimeout\":30");
            changed.replace(at, 22, "\"VisibilityTimeout\":" + std::to_string(31 + u));
            timed_call(client,
                       "Action=UpdateStack&Version=2010-05-15&StackName=" + name + "&TemplateBody=" +
                           form_escape(changed),
                       "UpdateStack");
        }
        timed_call(client, StackForms::remove(name), "DeleteStack");
    }
    std::printf("100 stacks x 5 operations in %.1fs; server after: %s, %s\n", seconds_since(start),
                status_line(o.server_pid, "VmRSS:").c_str(), status_line(o.server_pid, "VmHWM:").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--creators", o.creators), flag("--server-pid", o.server_pid),
                 switch_flag("--sizes-only", o.sizes_only)},
                usage);
    if (o.clients < 1) o.clients = 1;

    sizes(o);
    update_sizes(o);
    beside(o);
    memory(o);
    if (o.sizes_only) return 0;

    churn(o, 1, "one");
    churn(o, o.clients, "many");

    // DescribeStacks of one stack while `creators` clients keep creating and
    // deleting others.
    Client setup(o);
    const auto f = forms();
    auto made = setup.call(f.create("bench-described"));
    if (made.first != 200 && made.second.find("AlreadyExists") == std::string::npos) {
        std::fprintf(stderr, "CreateStack: status %u: %s\n", made.first, made.second.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> churned{0};
    std::vector<std::thread> creators;
    for (int i = 0; i < o.creators; ++i)
        creators.emplace_back([&, i] {
            Client client(o);
            Recorder c, d;
            for (long n = 0; !stop.load(); ++n) {
                create_and_delete(client, f, stack_name("beside", i, n), c, d);
                ++churned;
            }
        });
    const std::string describe = "Action=DescribeStacks&Version=2010-05-15&StackName=bench-described";
    auto reads = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& client, int, long, Recorder& recorder) { recorder.timed([&] { return client.call(describe); }); });
    long during = churned.load();
    stop = true;
    for (auto& t : creators) t.join();
    std::printf("DescribeStacks: %d clients, one stack, while %d clients created and deleted %ld stacks\n", o.clients,
                o.creators, during);
    report("describe", reads);
    setup.call(StackForms::remove("bench-described"));
    return reads.errors == 0 ? 0 : 1;
}
