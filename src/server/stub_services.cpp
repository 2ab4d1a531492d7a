#include "server/stub_services.h"

#include "kit/call.h"
#include "kit/params.h"

namespace velk::server {

namespace {

class StubService final : public kit::Service {
public:
    explicit StubService(const kit::ServiceRow& row) : row_(row) {}

    std::string_view name() const override { return row_.name; }

    using kit::Service::handle;
    core::Result<core::Response> handle(const core::RequestContext&, const core::Request& req,
                                        const kit::Call& call) override {
        // The dispatcher named the call already where the request names it.
        std::string op;
        if (call.operation)
            op = *call.operation;
        else if (auto t = kit::target_operation(req); t.found && t.operation)
            op = *t.operation;
        else if (auto a = kit::action_parameter(req))
            op = *a;
        else
            op = req.method + " " + req.path;
        // The dispatcher renders it in the row's protocol.
        return core::fail(core::error::not_implemented(row_.name, op));
    }

    bool claims_request(const core::Request& req) const override {
        return (row_.claims && row_.claims(req)) || kit::claims_console_route(row_, req);
    }

    core::Result<void> reset() override { return {}; }

private:
    const kit::ServiceRow& row_;
};

}  // namespace

std::shared_ptr<kit::Service> make_stub_service(const kit::ServiceRow& row) {
    return std::make_shared<StubService>(row);
}

bool is_stand_in(const kit::Service& service) { return dynamic_cast<const StubService*>(&service) != nullptr; }

}  // namespace velk::server
