// Load generator for velk's KMS: N concurrent keep-alive HTTP clients
// encrypting and decrypting against a running server.
//
//   bench_kms_crypto --port 5070 --clients 32 --seconds 5 --mode both
//
// Creates one key, then "encrypt" issues Encrypt of --bytes of plaintext
// (1 KiB by default) with a small encryption context; "decrypt" issues
// Decrypt of ciphertexts made beforehand, one per client; "both" runs the
// two phases in turn. Reports requests per second and p50/p99/max latency
// of single requests.
#include "load_client.h"

#include <iostream>
#include <string>

namespace {

using namespace velk::bench;

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "5070";
    int clients = 32;
    double seconds = 5;
    std::string mode = "both";
    int bytes = 1024;
};

JsonClient open_client(const Options& o) { return JsonClient(o.host, o.port, "TrentService.", "kms"); }

void usage() {
    std::cout << "usage: bench_kms_crypto [--host H] [--port P] [--clients N] [--seconds S]\n"
                 "                        [--mode encrypt|decrypt|both] [--bytes B]\n"
                 "  encrypt  Encrypt of B bytes under one key as fast as each client can\n"
                 "  decrypt  Decrypt of a ciphertext of B bytes made beforehand\n"
                 "  both     encrypt for S seconds, then decrypt for S seconds\n"
                 "Defaults: 127.0.0.1:5070, 32 clients, 5 seconds, both, 1024 bytes.\n";
}

// The text of a JSON string member of a small answer (no escapes in it).
std::string member(const std::string& body, const std::string& name) {
    auto at = body.find("\"" + name + "\":\"");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return body.substr(at, body.find('"', at) - at);
}

// Base64 of `n` bytes that are all 'A' (0x41): "QUFB" repeated, padded.
std::string plaintext_base64(int n) {
    std::string out;
    for (int i = 0; i + 3 <= n; i += 3) out += "QUFB";
    if (n % 3 == 1) out += "QQ==";
    if (n % 3 == 2) out += "QUE=";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    parse_flags(argc, argv,
                {flag("--host", o.host), flag("--port", o.port), flag("--clients", o.clients),
                 flag("--seconds", o.seconds), flag("--mode", o.mode), flag("--bytes", o.bytes)},
                usage);
    std::string key_id;
    {
        auto admin = open_client(o);
        auto [status, body] = admin.call("CreateKey", "{\"Description\":\"bench\"}");
        key_id = member(body, "KeyId");
        if (status != 200 || key_id.empty()) {
            std::cerr << "CreateKey failed: " << status << " " << body << "\n";
            return 1;
        }
    }
    const std::string encrypt_body = "{\"KeyId\":" + json_string(key_id) + ",\"Plaintext\":\"" +
                                     plaintext_base64(o.bytes) + "\",\"EncryptionContext\":{\"bench\":\"kms\"}}";

    if (o.mode == "encrypt" || o.mode == "both") {
        report("encrypt", run_clients(
                              o.clients, o.seconds, [&](int) { return open_client(o); },
                              [&](JsonClient& c, int, long, Recorder& r) {
                                  r.timed([&] { return c.call("Encrypt", encrypt_body); });
                              }));
    }
    if (o.mode == "decrypt" || o.mode == "both") {
        struct Worker {
            JsonClient client;
            std::string body;
        };
        report("decrypt", run_clients(
                              o.clients, o.seconds,
                              [&](int) {
                                  Worker w{open_client(o), {}};
                                  auto [status, body] = w.client.call("Encrypt", encrypt_body);
                                  if (status != 200) {
                                      std::cerr << "Encrypt failed: " << status << " " << body << "\n";
                                      std::exit(1);
                                  }
                                  w.body = "{\"CiphertextBlob\":\"" + member(body, "CiphertextBlob") +
                                           "\",\"EncryptionContext\":{\"bench\":\"kms\"}}";
                                  return w;
                              },
                              [&](Worker& w, int, long, Recorder& r) {
                                  r.timed([&] { return w.client.call("Decrypt", w.body); });
                              }));
    }
    return 0;
}
