#!/usr/bin/env python3
"""Generates the S3 operation interface and its dispatch rows.

Usage:
    tools/gen_s3_api.py [MODEL]

    MODEL  botocore's S3 service-2.json(.gz); default: the installed botocore's.

Writes, under src/services/s3/:
  - model.h     the records of every operation's input and output and every
                shape they reach (tools/gen_shapes.py), namespace velk::s3::model;
  - api.h       `s3::S3Api`: one virtual method per operation, alphabetical,
                each taking the request context and the operation's input
                record and giving its output record (or nothing);
  - api.cpp     the default bodies (`s3::generated::unimplemented_*`, 501
                NotImplemented) and the table of dispatch rows;
  - api_rows_N.cpp  the rows: per operation its reader, its method and its
                writer, the root element of a written result document and the
                success status.

The operation list is the route table's (routes.cpp): botocore's operations
without SelectObjectContent, which velk does not route, plus the five object
annotation operations whose records are hand-written in model_annotations.h.
The records botocore names otherwise get the `<Op>Request` / `<Op>Output`
names by alias.
"""
import gzip
import json
import os
import re
import subprocess
import sys

ROW_FILES = 4
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, "src", "services", "s3")

NOT_ROUTED = {"SelectObjectContent"}
HAND_WRITTEN = {
    # operation: has an output record
    "DeleteObjectAnnotation": True,
    "GetObjectAnnotation": True,
    "ListObjectAnnotations": True,
    "PutObjectAnnotation": True,
    "UpdateBucketMetadataAnnotationTableConfiguration": False,
}

# The root element of a result document whose members travel in the body
# (AWS's names; a payload member names its own element).
ROOTS = {
    "CompleteMultipartUpload": "CompleteMultipartUploadResult",
    "CreateMultipartUpload": "InitiateMultipartUploadResult",
    "CreateSession": "CreateSessionResult",
    "DeleteObjects": "DeleteResult",
    "GetBucketAccelerateConfiguration": "AccelerateConfiguration",
    "GetBucketAcl": "AccessControlPolicy",
    "GetBucketCors": "CORSConfiguration",
    "GetBucketLifecycle": "LifecycleConfiguration",
    "GetBucketLifecycleConfiguration": "LifecycleConfiguration",
    "GetBucketLocation": "LocationConstraint",
    "GetBucketLogging": "BucketLoggingStatus",
    "GetBucketNotification": "NotificationConfiguration",
    "GetBucketNotificationConfiguration": "NotificationConfiguration",
    "GetBucketRequestPayment": "RequestPaymentConfiguration",
    "GetBucketTagging": "Tagging",
    "GetBucketVersioning": "VersioningConfiguration",
    "GetBucketWebsite": "WebsiteConfiguration",
    "GetObjectAcl": "AccessControlPolicy",
    "GetObjectAttributes": "GetObjectAttributesResponse",
    "GetObjectTagging": "Tagging",
    "ListBucketAnalyticsConfigurations": "ListBucketAnalyticsConfigurations",
    "ListBucketIntelligentTieringConfigurations": "ListBucketIntelligentTieringConfigurations",
    "ListBucketInventoryConfigurations": "ListBucketInventoryConfigurations",
    "ListBucketMetricsConfigurations": "ListBucketMetricsConfigurations",
    "ListBuckets": "ListAllMyBucketsResult",
    "ListDirectoryBuckets": "ListDirectoryBuckets",
    "ListMultipartUploads": "ListMultipartUploadsResult",
    "ListObjectAnnotations": "ListObjectAnnotations",
    "ListObjectVersions": "ListVersionsResult",
    "ListObjects": "ListBucketResult",
    "ListObjectsV2": "ListBucketResult",
    "ListParts": "ListPartsResult",
}

# Optional lists written even when empty: clients read these elements
# unconditionally (an account without buckets still answers <Buckets/>).
KEEP_EMPTY = ["ListBucketsOutput.Buckets"]

# Members the model requires that S3 reads as optional, answering their
# absence itself (GetObjectAttributes: "Argument x-amz-object-attributes must
# be provided" rather than a missing parameter).
OPTIONAL = ["GetObjectAttributesRequest.ObjectAttributes"]

# Successful answers of these are 204 No Content; every other 200.
NO_CONTENT = {
    "AbortMultipartUpload", "DeleteBucket", "DeleteBucketAnalyticsConfiguration", "DeleteBucketCors",
    "DeleteBucketEncryption", "DeleteBucketIntelligentTieringConfiguration", "DeleteBucketInventoryConfiguration",
    "DeleteBucketLifecycle", "DeleteBucketMetadataConfiguration", "DeleteBucketMetadataTableConfiguration",
    "DeleteBucketMetricsConfiguration", "DeleteBucketOwnershipControls", "DeleteBucketPolicy",
    "DeleteBucketReplication", "DeleteBucketTagging", "DeleteBucketWebsite", "DeleteObject",
    "DeleteObjectAnnotation", "DeleteObjectTagging", "DeletePublicAccessBlock",
}


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def default_model():
    import botocore
    return os.path.join(os.path.dirname(botocore.__file__), "data", "s3", "2006-03-01", "service-2.json.gz")


def main():
    model_path = sys.argv[1] if len(sys.argv) > 1 else default_model()
    opener = gzip.open if model_path.endswith(".gz") else open
    with opener(model_path, "rt") as f:
        model = json.load(f)
    botocore_ops = sorted(op for op in model["operations"] if op not in NOT_ROUTED)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_shapes.py"), model_path, "--namespace", "velk::s3::model",
                    "--out", os.path.join(OUT, "model.h"), "--sorted-members"]
                   + [f"--keep-empty={m}" for m in KEEP_EMPTY]
                   + [f"--optional={m}" for m in OPTIONAL] + botocore_ops, check=True)

    ops = {}
    aliases = []
    for op in botocore_ops:
        d = model["operations"][op]
        inp = d.get("input", {}).get("shape")
        out = d.get("output", {}).get("shape")
        if inp and inp != op + "Request":
            aliases.append((op + "Request", inp))
        if out and out != op + "Output":
            aliases.append((op + "Output", out))
        ops[op] = bool(out)
    ops.update(HAND_WRITTEN)
    names = sorted(ops)
    assert len(names) == 115, len(names)

    def ret(op):
        return f"core::Result<model::{op}Output>" if ops[op] else "core::Result<void>"

    h = []
    h.append("// Generated by tools/gen_s3_api.py; regenerate rather than edit.\n")
    h.append("//\n// The S3 operation interface: one method per operation, alphabetical. Each takes\n"
             "// the request context and the operation's input record and gives its output\n"
             "// record or an error. The defaults answer 501 NotImplemented without looking\n"
             "// at anything; the S3 service overrides what it carries out.\n")
    h.append("#pragma once\n\n#include \"core/error.h\"\n#include \"core/request.h\"\n"
             "#include \"services/s3/model.h\"\n#include \"services/s3/model_annotations.h\"\n\n")
    h.append("namespace velk::s3 {\n\nnamespace model {\n")
    for alias, target in aliases:
        h.append(f"using {alias} = {target};\n")
    h.append("}  // namespace model\n\n")
    h.append("class S3Api {\npublic:\n    virtual ~S3Api() = default;\n\n")
    for op in names:
        h.append(f"    virtual {ret(op)} {snake(op)}(const core::RequestContext& ctx, model::{op}Request input) const;\n")
    h.append("};\n\nnamespace generated {\n\n// The default bodies: drop the input and fail with 501 NotImplemented.\n")
    for op in names:
        h.append(f"{ret(op)} unimplemented_{snake(op)}(const S3Api& service, const core::RequestContext& ctx, "
                 f"model::{op}Request input);\n")
    h.append("\n}  // namespace generated\n\n}  // namespace velk::s3\n")
    with open(os.path.join(OUT, "api.h"), "w") as f:
        f.write("".join(h))

    c = []
    c.append("// Generated by tools/gen_s3_api.py; regenerate rather than edit.\n")
    c.append("#include \"services/s3/api.h\"\n#include \"services/s3/dispatch.h\"\n#include \"services/s3/row.h\"\n\n"
             "#include <algorithm>\n#include <vector>\n\n")
    c.append("namespace velk::s3 {\n\n")
    for op in names:
        c.append(f"{ret(op)} S3Api::{snake(op)}(const core::RequestContext& ctx, model::{op}Request input) const {{\n"
                 f"    return generated::unimplemented_{snake(op)}(*this, ctx, std::move(input));\n}}\n")
    c.append("\nnamespace generated {\n\n")
    for op in names:
        c.append(f"{ret(op)} unimplemented_{snake(op)}(const S3Api&, const core::RequestContext&, "
                 f"model::{op}Request) {{\n"
                 f"    return core::fail(core::error::not_implemented(kRow.name, \"{op}\"));\n}}\n")
    # The rows instantiate every record's reader and writer: spread over a few
    # translation units so they build in parallel.
    chunks = [names[i::ROW_FILES] for i in range(ROW_FILES)]
    for n in range(ROW_FILES):
        c.append(f"extern const std::span<const OperationRow> kRows{n + 1};\n")
    c.append("\nstd::span<const OperationRow> operations() {\n"
             "    static const std::vector<OperationRow> rows = [] {\n"
             "        std::vector<OperationRow> all;\n")
    for n in range(ROW_FILES):
        c.append(f"        all.insert(all.end(), kRows{n + 1}.begin(), kRows{n + 1}.end());\n")
    c.append("        std::sort(all.begin(), all.end(), [](const OperationRow& a, const OperationRow& b) { return a.name < b.name; });\n"
             "        return all;\n    }();\n    return rows;\n}\n\n")
    c.append("}  // namespace generated\n\n}  // namespace velk::s3\n")
    for n, chunk in enumerate(chunks):
        r = []
        r.append("// Generated by tools/gen_s3_api.py; regenerate rather than edit.\n")
        r.append("#include \"services/s3/dispatch.h\"\n\nnamespace velk::s3::generated {\n\nnamespace {\n\n")
        r.append("constexpr OperationRow kRows[] = {\n")
        for op in chunk:
            root = ROOTS.get(op, "")
            status = 204 if op in NO_CONTENT else 200
            r.append(f"    row<model::{op}Request, &S3Api::{snake(op)}>(\"{op}\", \"{root}\", {status}),\n")
        r.append("};\n\n}  // namespace\n\n")
        r.append(f"extern const std::span<const OperationRow> kRows{n + 1} = kRows;\n\n")
        r.append("}  // namespace velk::s3::generated\n")
        with open(os.path.join(OUT, f"api_rows_{n + 1}.cpp"), "w") as f:
            f.write("".join(r))
    with open(os.path.join(OUT, "api.cpp"), "w") as f:
        f.write("".join(c))


if __name__ == "__main__":
    main()
