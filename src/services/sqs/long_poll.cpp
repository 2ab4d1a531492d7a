#include "services/sqs/long_poll.h"

#include "services/sqs/service.h"

#include "core/suspension.h"

#include <spdlog/spdlog.h>

namespace velk::sqs::long_poll {

namespace {

thread_local PollPass* installed = nullptr;

// A call suspended on an I/O thread takes its pass with it.
const core::CallLocalRegistration follows_pass{{
    [](core::CallLocalValue& v) {
        v.p = installed;
        installed = nullptr;
    },
    [](const core::CallLocalValue& v) { installed = static_cast<PollPass*>(v.p); },
}};

class Install {
public:
    explicit Install(PollPass& pass) : previous_(installed) { installed = &pass; }
    ~Install() { installed = previous_; }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

private:
    PollPass* previous_;
};

class PendingReceive final : public core::PendingAnswer, public std::enable_shared_from_this<PendingReceive> {
public:
    PendingReceive(std::shared_ptr<ServiceState> state, Entry entry, core::RequestContext ctx, core::Request req,
                   kit::Call call, std::chrono::steady_clock::time_point started, Park park)
        : state_(std::move(state)),
          entry_(std::move(entry)),
          ctx_(std::move(ctx)),
          req_(std::move(req)),
          call_(std::move(call)),
          started_(started),
          park_(park) {}

    ~PendingReceive() override { unsubscribe(); }

    std::chrono::steady_clock::time_point due() const override { return park_.next_pass; }

    void subscribe(std::function<void()> wake) override {
        unsubscribe();
        ticket_ = state_->wakeup.subscribe(park_.queue_id, park_.seen, std::move(wake));
    }

    void unsubscribe() override {
        state_->wakeup.unsubscribe(park_.queue_id, ticket_);
        ticket_ = 0;
    }

    core::Result<core::Response> resume(bool last) override {
        unsubscribe();
        // Before its time the pass was woken (by a send, say) rather than
        // due; tests of the wake-up wait for this line.
        if (std::chrono::steady_clock::now() < park_.next_pass) spdlog::debug("sqs long poll woken");
        PollPass pass{started_, last, std::nullopt};
        core::Response answer;
        {
            Install installed_here(pass);
            answer = entry_(ctx_, req_, call_);
        }
        if (pass.park && !last) {
            park_ = *pass.park;
            answer.pending = shared_from_this();
        }
        return answer;
    }

private:
    std::shared_ptr<ServiceState> state_;
    Entry entry_;
    core::RequestContext ctx_;
    core::Request req_;
    kit::Call call_;
    std::chrono::steady_clock::time_point started_;
    Park park_;
    std::uint64_t ticket_ = 0;
};

}  // namespace

PollPass* current() { return installed; }

core::Response first_pass(std::shared_ptr<ServiceState> state, Entry entry, const core::RequestContext& ctx,
                          const core::Request& req, const kit::Call& call) {
    PollPass pass{std::chrono::steady_clock::now(), false, std::nullopt};
    core::Response answer;
    {
        Install installed_here(pass);
        answer = entry(ctx, req, call);
    }
    if (pass.park)
        answer.pending = std::make_shared<PendingReceive>(std::move(state), std::move(entry), ctx, req.clone(), call,
                                                          pass.started, *pass.park);
    return answer;
}

}  // namespace velk::sqs::long_poll
