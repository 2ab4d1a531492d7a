#include "server/stub_services.h"

#include "server/params.h"

namespace velk::server {

namespace {

class StubService final : public Service {
public:
    explicit StubService(const ServiceRow& row) : row_(row) {}

    std::string_view name() const override { return row_.name; }

    core::Result<core::Response> handle(const core::RequestContext&, const core::Request& req) override {
        std::string op;
        if (auto t = target_operation(req); t.found && t.operation)
            op = *t.operation;
        else if (auto a = action_parameter(req))
            op = *a;
        else
            op = req.method + " " + req.path;
        // The dispatcher renders it in the row's protocol.
        return core::fail(core::error::not_implemented(row_.name, op));
    }

    bool claims_request(const core::Request& req) const override { return row_.claims && row_.claims(req); }

    core::Result<void> reset() override { return {}; }

private:
    const ServiceRow& row_;
};

}  // namespace

std::shared_ptr<Service> make_stub_service(const ServiceRow& row) { return std::make_shared<StubService>(row); }

bool is_stand_in(const Service& service) { return dynamic_cast<const StubService*>(&service) != nullptr; }

std::optional<std::string> lambda_operation_name(const core::Request&) { return std::nullopt; }
std::optional<std::string> s3_operation_name(const core::Request&) { return std::nullopt; }

}  // namespace velk::server
