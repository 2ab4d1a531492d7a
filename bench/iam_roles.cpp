// GetRole and ListRoles throughput of velk's IAM over HTTP: N keep-alive
// clients (one thread each) read roles as fast as they can, each request
// timed on its own.
//
//   velk-server --port 5070 --ephemeral
//   bench_iam_roles --port 5070 --clients 32 --seconds 5 --roles 1000 --page 100
//
// Creates `--roles` roles with two tags each first (a server a run already
// filled keeps them), then runs GetRole over them in turn, then ListRoles
// pages of `--page` roles at markers spread over the whole list.
#include "load_client.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    int roles = 1000;
    int page = 100;
};

void usage() {
    std::puts(
        "bench_iam_roles: GetRole and ListRoles throughput against a running velk-server\n"
        "  --host H        server host (127.0.0.1)\n"
        "  --port P        server port (5070)\n"
        "  --clients N     concurrent keep-alive clients (32)\n"
        "  --seconds S     how long each phase runs (5)\n"
        "  --roles N       roles to create, two tags each (1000)\n"
        "  --page N        MaxItems of each ListRoles page (100)");
}

std::string role_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "bench-role-%05d", i);
    return buf;
}

class Client {
public:
    explicit Client(const Options& o) : connection_(o.host, o.port) {}
    std::pair<unsigned, std::string> call(const std::string& form) {
        return connection_.post("application/x-www-form-urlencoded", {}, auth_, form);
    }

private:
    Connection connection_;
    std::string auth_ = unsigned_auth("iam");
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--roles", o.roles), flag("--page", o.page)},
                usage);
    if (o.roles < 1) o.roles = 1;
    if (o.page < 1) o.page = 1;

    Client setup(o);
    const std::string trust = "%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%5D%7D";
    for (int i = 0; i < o.roles; ++i) {
        auto [status, body] = setup.call("Action=CreateRole&Version=2010-05-08&RoleName=" + role_name(i) +
                                         "&AssumeRolePolicyDocument=" + trust +
                                         "&Tags.member.1.Key=team&Tags.member.1.Value=bench"
                                         "&Tags.member.2.Key=index&Tags.member.2.Value=" + std::to_string(i));
        if (status == 409 && body.find("EntityAlreadyExists") != std::string::npos) continue;
        if (status != 200) {
            std::fprintf(stderr, "CreateRole: status %u: %s\n", status, body.c_str());
            return 1;
        }
    }

    std::vector<std::string> gets;
    for (int i = 0; i < o.roles; ++i) gets.push_back("Action=GetRole&Version=2010-05-08&RoleName=" + role_name(i));
    auto get = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& client, int index, long n, Recorder& recorder) {
            const auto& form = gets[static_cast<std::size_t>(index * 31 + n) % gets.size()];
            recorder.timed([&] { return client.call(form); });
        });
    std::printf("GetRole: %d clients, %d roles with two tags each\n", o.clients, o.roles);
    report("get", get);

    std::vector<std::string> lists;
    for (int start = 0; start < o.roles; start += o.page)
        lists.push_back("Action=ListRoles&Version=2010-05-08&MaxItems=" + std::to_string(o.page) +
                        (start == 0 ? std::string() : "&Marker=" + std::to_string(start)));
    auto list = run_clients(
        o.clients, o.seconds, [&](int) { return Client(o); },
        [&](Client& client, int index, long n, Recorder& recorder) {
            const auto& form = lists[static_cast<std::size_t>(index + n) % lists.size()];
            recorder.timed([&] { return client.call(form); });
        });
    std::printf("ListRoles: %d clients, pages of %d\n", o.clients, o.page);
    report("list", list);
    return get.errors == 0 && list.errors == 0 ? 0 : 1;
}
