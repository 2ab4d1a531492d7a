// S3's operation table against its routes: every route reaches a row, rows
// are unique and in order, and the rows that only remove data say so.
#include "services/s3/operations.h"
#include "services/s3/routes.h"

#include "kit/runner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velk::s3 {
namespace {

TEST(S3Operations, EveryRouteHasARowAndOnlyTheDeletionsFree) {
    const auto& table = operation_table();
    EXPECT_EQ(table.service, "s3");
    std::set<std::string_view> routed;
    for (const auto& route : generated::ROUTES) {
        routed.insert(route.operation);
        const auto* row = table.find(route.operation);
        ASSERT_NE(row, nullptr) << route.operation;
        EXPECT_EQ(row->name, route.operation);
        EXPECT_NE(row->run, nullptr) << route.operation;
    }
    // Every row has its route, the event-stream operation's too, whose row
    // answers 501 unread.
    for (const auto& row : table.operations) EXPECT_TRUE(routed.contains(row.name)) << row.name;
    EXPECT_EQ(routed.size(), table.operations.size());
    for (std::size_t i = 1; i < table.operations.size(); ++i)
        EXPECT_LT(table.operations[i - 1].name, table.operations[i].name);

    const std::set<std::string_view> freeing = {"AbortMultipartUpload", "DeleteBucket", "DeleteObject",
                                                "DeleteObjects"};
    for (const auto& row : table.operations) EXPECT_EQ(row.frees, freeing.contains(row.name)) << row.name;

    struct Root {
        std::string_view operation, root;
    };
    const Root roots[] = {
        {"ListObjects", "ListBucketResult"},      {"ListObjectsV2", "ListBucketResult"},
        {"ListObjectVersions", "ListVersionsResult"}, {"ListBuckets", "ListAllMyBucketsResult"},
        {"CreateMultipartUpload", "InitiateMultipartUploadResult"}, {"PutObject", ""},
    };
    for (const auto& r : roots) EXPECT_EQ(table.find(r.operation)->root, r.root) << r.operation;
}

}  // namespace
}  // namespace velk::s3
