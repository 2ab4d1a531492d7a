// A CloudFormation backend over an ephemeral store, with every other service
// faked: the fixture of the tests that call the handlers directly.
#pragma once

#include "core/store.h"
#include "services/cloudformation/fake_services.h"
#include "services/cloudformation/handlers.h"
#include "services/cloudformation/stack_store.h"

#include <gtest/gtest.h>

#include <memory>

namespace velk::cloudformation::fakes {

class BackendTest : public ::testing::Test {
protected:
    std::shared_ptr<core::store::Store> store = core::store::Store::new_ephemeral();
    std::shared_ptr<Services> services = std::make_shared<Services>();
    Backend backend;
    core::RequestContext ctx;

    void SetUp() override {
        backend.db = *store->db("cloudformation", stack_store::migrations());
        backend.caller = services;
        // Every save of every operation is checked against a full write.
        backend.check_saves = true;
        ctx.account_id = "123456789012";
        ctx.region = "us-east-1";
    }
};

}  // namespace velk::cloudformation::fakes
