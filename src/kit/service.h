// What a service is to the rest of the program: the interface every emulated
// service implements, the registry that holds the service objects by name,
// and what a service's factory is given at start-up.
//
// Service objects are shared, reference-counted handles; `handle` may be
// called from several threads at once and each implementation serialises its
// own state. The registry is filled once at start-up and is read-only
// afterwards, so it is read without a lock; its iteration order is the
// registration order (claims search, account questions, reset).
#pragma once

#include "core/error.h"
#include "core/request.h"

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::core::store {
class Store;
}

namespace velk::kit {
struct CallRecord;
}

namespace velk::kit {

// The call record (call.h).
using Call = velk::kit::CallRecord;

class Service {
public:
    virtual ~Service() = default;
    virtual std::string_view name() const = 0;
    // What the request asks of the service, read once: the operation, its
    // table row and its input, or the error it is answered with. The
    // dispatcher calls it before the interceptors and names the trace's
    // operation from it; a record without an operation is named by the
    // request's x-amz-target or awsQuery Action (the default reads nothing).
    // It reads only the request: no service state is touched.
    virtual Call resolve(const core::Request& req) const;
    // Answers a request resolved by this service's `resolve`; `call` is what
    // it gave for `req`, and nothing in it is read from `req` again.
    virtual core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req,
                                                const Call& call) = 0;
    // Both steps, for callers that hold a request alone (in-process callers,
    // tests). Derived classes that declare `handle` bring this one in with
    // `using kit::Service::handle;`.
    core::Result<core::Response> handle(const core::RequestContext& ctx, const core::Request& req);
    // The in-process doorway for calls by operation name (kit/runner.h,
    // "Two ways in"): runs `operation` on its input record given as JSON
    // (the model's member names, blobs in base64), through the reader,
    // checks, handler and writer the same call over HTTP goes through, for
    // ctx's account and region, without making or parsing HTTP. Gives the
    // output record as JSON ({} for none) or the error, not rendered. A name
    // outside the service's model is 400 InvalidAction; a service without the
    // doorway answers 501.
    virtual core::Result<boost::json::value> call(const core::RequestContext& ctx, std::string_view operation,
                                                  const boost::json::value& input);
    // The operations of the service's table that answer at once
    // (`kit::quick`, kit/runner.h): those the server may answer on the
    // thread that read the request, and runs again from the start should
    // one meet a busy lock. None by default.
    virtual std::vector<std::string_view> quick_operations() const { return {}; }
    virtual bool claims_request(const core::Request&) const { return false; }
    // Whether the service takes the awsQuery protocol, which names its
    // operation in a URL's query, where its catalogue row does not say so
    // (a service defined in Lua has no row).
    virtual bool speaks_query_protocol() const { return false; }
    // The account owning a key this service issued; a storage error is none.
    virtual std::optional<std::string> account_for_access_key(std::string_view) const { return std::nullopt; }
    virtual core::Result<void> reset() = 0;
    // The service's own named threads (S3's notification worker, say).
    // Started once the listener is bound, so nothing they deliver can beat
    // the port and a failed start-up never leaves a worker running (requests
    // may be served meanwhile); stopped at shutdown, after the last request
    // and before the service is released. Each is called once, the stop
    // after the start has returned; `stop_background` must join what
    // `start_background` started.
    virtual void start_background() {}
    virtual void stop_background() {}
    // The server's own base URL ("http://127.0.0.1:4566"), told once the
    // listener is bound and before `start_background`: the address to hand
    // code that calls back into velk, where a client's Host header must not
    // be trusted.
    virtual void listening_at(std::string_view) {}
};

// The doorway for a call given as an HTTP-shaped request (method, path,
// headers, body) rather than by operation name: the setup script's
// `velk.request`. Both steps of `handle`, for ctx's account and region; a
// parked answer (a long poll, `Response::pending`) is waited out on the
// calling thread (`core::wait_out`) rather than given back unfinished, so it
// answers what the same request over HTTP would.
core::Result<core::Response> call_request(Service& service, const core::RequestContext& ctx, const core::Request& req);

// Implemented by a service with work that must not wait for the requests in
// progress to drain at shutdown (removing what it started outside the
// process, say): `shutdown_signalled` is called once when the shutdown
// signal arrives, and `stop_grace_over` once more if the stop grace (the
// time requests in progress have to finish) ends before the services are
// stopped: work still going then is to end at once (a process it runs is
// stopped), so that the stop waits for none of it. Both are called from a
// thread of the server's, never one of the service's, and must not wait
// long.
class ShutdownListener {
public:
    virtual ~ShutdownListener() = default;
    virtual void shutdown_signalled() = 0;
    virtual void stop_grace_over() {}
};

class ServiceRegistry {
public:
    // Registers under the object's own name; a second object of the same name
    // replaces the first in place.
    void add(std::shared_ptr<Service> service);

    std::shared_ptr<Service> find(std::string_view name) const;
    const std::vector<std::shared_ptr<Service>>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::shared_ptr<Service>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// The values of the services' settings (kit/row.h, `ServiceSetting`) given
// on the command line or in the environment, by option name ("--sts-...").
using SettingValues = std::map<std::string, std::string, std::less<>>;

// What a service's factory is given at start-up: the store, the services
// constructed before it (in catalogue order, kit/row.h), from which it takes
// the handles of the services it calls in process, and the values of the
// settings its row declares (read with `kit::setting_value`).
struct ServiceDeps {
    core::store::Store& store;
    const ServiceRegistry& built;
    const SettingValues* settings = nullptr;  // null: none given
    // The server's own account (--account-id): the account of a request
    // whose credentials name no other; empty: none given.
    std::string_view account_id = {};
};

// Each built service declares one of these in its row header
// (services/<name>/row.h) and names it in its row.
using ServiceFactory = core::Result<std::shared_ptr<Service>> (*)(const ServiceDeps& deps);

// The first registered service that implements `Interface`: how a service
// finds the narrow interface another publishes for in-process calls
// (services/sqs/delivery.h, say) without knowing that service's class or
// name. None when no registered service implements it.
template <class Interface>
std::shared_ptr<Interface> find_implementation(const ServiceRegistry& registry) {
    for (const auto& s : registry.entries())
        if (auto found = std::dynamic_pointer_cast<Interface>(s)) return found;
    return nullptr;
}

// Every registered service's background work: started in registration
// order, stopped in the reverse order (a worker may hand work to a service
// registered before it).
void start_background_work(const ServiceRegistry& registry);
void stop_background_work(const ServiceRegistry& registry);

// The service registered under exactly `name`; none for none.
std::shared_ptr<Service> find_service(const ServiceRegistry& registry, std::optional<std::string_view> name);

// The service found so far, else (for requests without an access key id) the
// first registered service that claims the request. `claimed_head`: the
// service that claimed the request's head already, which is not asked again
// (a claim of the head holds for the whole request; a service before it may
// still claim the body).
std::shared_ptr<Service> find_claiming_service(std::shared_ptr<Service> found,
                                               const std::optional<std::string>& access_key_id,
                                               const ServiceRegistry& registry, const core::Request& req,
                                               const std::shared_ptr<Service>& claimed_head = nullptr);

}  // namespace velk::kit
