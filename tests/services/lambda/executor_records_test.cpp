// Executor and job records: reading by keys, writing in fixed order, and
// the checks an executor passes before it is bound.
#include "services/lambda/executor.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace velk::lambda;
using velk::lambda::executor::read_Executor;
using velk::lambda::executor::read_Job;
using velk::lambda::executor::validate_executor;
using velk::lambda::executor::write_Executor;
using velk::lambda::executor::write_Job;

namespace {

std::expected<Executor, std::string> executor_from_text(std::string_view text) {
    return read_Executor(boost::json::parse(text));
}

}  // namespace

TEST(LambdaExecutorRecords, ReadsEachKindByItsKeysAndWritesEveryKey) {
    struct Case {
        std::string in;
        std::string written;  // empty: refused
    };
    const Case cases[] = {
        {R"({"container":"img"})", R"({"container":"img","warm":false})"},
        {R"({"container":"img","warm":true})", R"({"container":"img","warm":true})"},
        {R"({"command":["echo","x"]})", R"({"command":["echo","x"],"cwd":null,"env":{}})"},
        {R"({"env":{"B":"2","A":"1"},"cwd":"/tmp","command":["a"]})",
         R"({"command":["a"],"cwd":"/tmp","env":{"A":"1","B":"2"}})"},
        {R"({"command":["a"],"cwd":null})", R"({"command":["a"],"cwd":null,"env":{}})"},
        {R"({"headers":{"x":"y"},"url":"http://h/"})", R"({"url":"http://h/","headers":{"x":"y"}})"},
        {R"({"inline":""})", R"({"inline":""})"},
        {R"({"url":"http://h/","command":["a"]})", ""},
        {R"({})", ""},
        {R"([])", ""},
        {R"("text")", ""},
        {R"({"command":["a"],"env":{"A":1}})", ""},
        {R"({"command":["a"],"env":null})", ""},
        {R"({"container":"img","warm":null})", ""},
        {R"({"url":"http://h/","headers":null})", ""},
        {R"({"command":"a"})", ""},
    };
    for (const auto& c : cases) {
        auto read = executor_from_text(c.in);
        if (c.written.empty()) {
            ASSERT_FALSE(read) << c.in;
            EXPECT_EQ(read.error(), "data did not match any variant of untagged enum Executor") << c.in;
            continue;
        }
        ASSERT_TRUE(read) << c.in << ": " << read.error();
        auto written = boost::json::serialize(write_Executor(*read));
        EXPECT_EQ(written, c.written) << c.in;
        auto again = executor_from_text(written);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *read) << c.in;
    }
}

TEST(LambdaExecutorRecords, ValidationTextsByKind) {
    const std::string argv_text = "command must be a nonempty argv array without NULs";
    const std::string env_text = "invalid command environment";
    const std::string scheme_text = "executor URL must use http or https";
    const std::string image_text = "RIE executor requires a nonempty container image name";
    using namespace std::string_literals;
    struct Case {
        Executor executor;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {{CommandExecutor{{"echo"}, {}, {}}}, ""},
        {{CommandExecutor{{"echo", ""}, {}, {{"A", ""}}}}, ""},
        {{CommandExecutor{{}, {}, {}}}, argv_text},
        {{CommandExecutor{{""}, {}, {}}}, argv_text},
        {{CommandExecutor{{"echo", "a\0b"s}, {}, {}}}, argv_text},
        {{CommandExecutor{{"echo"}, {}, {{"", "v"}}}}, env_text},
        {{CommandExecutor{{"echo"}, {}, {{"A=B", "v"}}}}, env_text},
        {{CommandExecutor{{"echo"}, {}, {{"A\0"s, "v"}}}}, env_text},
        {{CommandExecutor{{"echo"}, {}, {{"A", "v\0"s}}}}, env_text},
        {{HttpExecutor{"http://127.0.0.1:9000/run", {}}}, ""},
        {{HttpExecutor{"HTTPS://example.com", {}}}, ""},
        {{HttpExecutor{"http://[::1]:8080/", {}}}, ""},
        {{HttpExecutor{"http://0x7f.1:80/", {}}}, ""},
        {{HttpExecutor{"ftp://example.com/", {}}}, scheme_text},
        {{HttpExecutor{"localhost:8080", {}}}, scheme_text},
        {{HttpExecutor{"127.0.0.1:8080", {}}}, "relative URL without a base"},
        {{HttpExecutor{"/just/a/path", {}}}, "relative URL without a base"},
        {{HttpExecutor{"http://", {}}}, "empty host"},
        {{HttpExecutor{"http://host:99999/", {}}}, "invalid port number"},
        {{HttpExecutor{"http://host:8x/", {}}}, "invalid port number"},
        {{HttpExecutor{"http://1.2.3.256/", {}}}, "invalid IPv4 address"},
        {{HttpExecutor{"http://1.2.3.4.5/", {}}}, "invalid IPv4 address"},
        {{HttpExecutor{"http://[::1::2]/", {}}}, "invalid IPv6 address"},
        {{HttpExecutor{"http://[fffff::1]/", {}}}, "invalid IPv6 address"},
        {{HttpExecutor{"http://ho<st/", {}}}, "invalid domain character"},
        {{HttpExecutor{"http://b\xC3\xBC" "cher.example/", {}}}, "invalid international domain name"},
        {{HttpExecutor{"http://h/", {{"X-Token", "caf\xC3\xA9"}}}}, ""},
        {{HttpExecutor{"http://h/", {{"bad name", "v"}}}}, "invalid HTTP header name"},
        {{HttpExecutor{"http://h/", {{"", "v"}}}}, "invalid HTTP header name"},
        {{HttpExecutor{"http://h/", {{"X-A", "a\nb"}}}}, "failed to parse header value"},
        {{HttpExecutor{"http://h/", {{"X-A", "a\x7f"}}}}, "failed to parse header value"},
        {{HttpExecutor{"http://h/", {{"X-A", "a\tb"}}}}, ""},
        {{InlineExecutor{""}}, ""},
        {{ContainerExecutor{"img", false}}, ""},
        {{ContainerExecutor{"", false}}, image_text},
        {{ContainerExecutor{"   ", true}}, image_text},
        {{ContainerExecutor{"img\0"s, false}}, image_text},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto got = validate_executor(cases[i].executor);
        EXPECT_EQ(got.value_or(""), cases[i].message) << "case " << i;
    }
}

TEST(LambdaExecutorRecords, JobsRoundTripInTheirFixedKeyOrder) {
    Job job;
    job.executor = Executor{HttpExecutor{"http://h/", {{"b", "2"}, {"a", "1"}}}};
    job.arn = "arn:aws:lambda:us-east-1:123456789012:function:f";
    job.request_id = "id-1";
    job.revision = "rev";
    job.region = "us-east-1";
    job.endpoint = "http://127.0.0.1:4566";
    job.environment = {{"Z", "z"}, {"A", "a"}};
    job.timeout = 3;
    job.memory_size = 256;
    job.event = boost::json::parse(R"({"k":[1,null]})");
    auto text = write_Job(job);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"executor":{"url":"http://h/","headers":{"a":"1","b":"2"}},)"
              R"("arn":"arn:aws:lambda:us-east-1:123456789012:function:f","request_id":"id-1","revision":"rev",)"
              R"("region":"us-east-1","endpoint":"http://127.0.0.1:4566","environment":{"A":"a","Z":"z"},)"
              R"("timeout":3,"memory_size":256,"event":{"k":[1,null]},"client_context":null})");
    auto back = read_Job(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, job);

    job.client_context = "ctx";
    job.executor = Executor{CommandExecutor{{"a"}, "/tmp", {}}};
    auto again = read_Job(write_Job(job).value());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, job);

    job.executor = Executor{CommandExecutor{{"a"}, std::string("\xff\xfe"), {}}};
    EXPECT_EQ(write_Job(job).error(), "path contains invalid UTF-8 characters");
}

TEST(LambdaExecutorRecords, JobReadingDefaultsAndRefusals) {
    const std::string base = R"("executor":{"inline":"k"},"arn":"a","request_id":"r","region":"us-east-1",)"
                             R"("endpoint":"http://e","environment":{},"event":null)";
    auto minimal = read_Job("{" + base + R"(,"timeout":5,"extra":[1]})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->revision, "");
    EXPECT_EQ(minimal->memory_size, 128u);
    EXPECT_FALSE(minimal->client_context);
    EXPECT_TRUE(minimal->event.is_null());

    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"{" + base + "}", "missing field `timeout`"},
        {"{" + base + R"(,"timeout":5,"arn":"b"})", "duplicate field `arn`"},
        {R"({"arn":"a","timeout":1})", "missing field `executor`"},
        {"{" + base + R"(,"timeout":-1})", "invalid value for field `timeout`, expected u64"},
        {"{" + base + R"(,"timeout":1.5})", "invalid value for field `timeout`, expected u64"},
        {R"({"executor":{"nope":1},"timeout":1})", "data did not match any variant of untagged enum Executor"},
    };
    for (const auto& c : cases) {
        auto got = read_Job(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error(), c.message) << c.text;
    }
    auto not_object = read_Job("[1]");
    ASSERT_FALSE(not_object);
    EXPECT_NE(not_object.error().find("struct Job"), std::string::npos);
}
