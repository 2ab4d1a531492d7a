"""Kinesis through boto3: streams, records and their placement, the five
shard iterator types, GetRecords paging, resharding read to the end,
consumers, tags, retention, listing tokens, the awsJson 1.1 envelope and the
operations velk answers as not implemented."""
import base64
import hashlib
import json
import time
import unittest

import botocore.exceptions

from harness import ACCOUNT, REGION, ServerTestCase

ARN_PREFIX = f"arn:aws:kinesis:{REGION}:{ACCOUNT}:stream/"
TOP = 2 ** 128 - 1


def shard_name(n):
    return f"shardId-{n:012d}"


class KinesisApiTest(ServerTestCase):
    def setUp(self):
        self.k = self.server.client("kinesis")
        # Sends what the SDK would refuse before sending (a zero count).
        self.loose = self.server.client("kinesis", parameter_validation=False)
        status, _, body = self.server.request("POST", "/velk-api/reset")
        self.assertEqual(status, 200, body)

    def error(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            call(**kwargs)
        return cm.exception.response

    def assert_error(self, code, message, call, **kwargs):
        err = self.error(call, **kwargs)
        self.assertEqual(err["Error"]["Code"], code)
        if message is not None:
            self.assertEqual(err["Error"]["Message"], message)
        return err

    def raw(self, operation, body):
        headers = {"Content-Type": "application/x-amz-json-1.1",
                   "Authorization": f"AWS4-HMAC-SHA256 Credential=test/20250101/{REGION}/kinesis/aws4_request, "
                                    "SignedHeaders=host, Signature=0"}
        if operation is not None:
            headers["X-Amz-Target"] = "Kinesis_20131202." + operation
        status, hdrs, data = self.server.request("POST", "/", headers=headers, body=body)
        return status, hdrs, json.loads(data) if data else None

    def read_all(self, stream, shard, kind="TRIM_HORIZON", **extra):
        it = self.k.get_shard_iterator(StreamName=stream, ShardId=shard, ShardIteratorType=kind,
                                       **extra)["ShardIterator"]
        out = []
        for _ in range(50):
            page = self.k.get_records(ShardIterator=it)
            out += page["Records"]
            it = page.get("NextShardIterator")
            if it is None or not page["Records"]:
                break
        return out, it

    # ---- streams ----

    def test_stream_life_cycle_and_errors(self):
        self.k.create_stream(StreamName="s", ShardCount=2)
        d = self.k.describe_stream(StreamName="s")["StreamDescription"]
        self.assertEqual(d["StreamStatus"], "ACTIVE")
        self.assertEqual(d["StreamARN"], ARN_PREFIX + "s")
        self.assertEqual(d["RetentionPeriodHours"], 24)
        self.assertEqual(d["EncryptionType"], "NONE")
        self.assertFalse(d["HasMoreShards"])
        self.assertEqual([(x["ShardId"], x["HashKeyRange"]["StartingHashKey"], x["HashKeyRange"]["EndingHashKey"],
                           x["SequenceNumberRange"]["StartingSequenceNumber"]) for x in d["Shards"]],
                         [(shard_name(0), "0", str(2 ** 127 - 1), "0"), (shard_name(1), str(2 ** 127), str(TOP), "0")])
        by_arn = self.k.describe_stream(StreamARN=ARN_PREFIX + "s", Limit=1)["StreamDescription"]
        self.assertEqual(len(by_arn["Shards"]), 1)
        self.assertTrue(by_arn["HasMoreShards"])
        summary = self.k.describe_stream_summary(StreamName="s")["StreamDescriptionSummary"]
        self.assertEqual((summary["OpenShardCount"], summary["ConsumerCount"]), (2, 0))
        self.assertNotIn("Shards", summary)

        cases = [
            ("ValidationException", "ShardCount must be between 1 and 10000", {"StreamName": "t"}),
            ("InvalidArgumentException", "ShardCount must be positive", {"StreamName": "t", "ShardCount": 0}),
            ("ValidationException", "ShardCount must be between 1 and 10000", {"StreamName": "t", "ShardCount": 10001}),
            ("ResourceInUseException", f"Stream s under account {ACCOUNT} already exists.",
             {"StreamName": "s", "ShardCount": 1}),
            ("ValidationException", "Invalid stream name", {"StreamName": "a b", "ShardCount": 1}),
            ("ValidationException", "Invalid stream name", {"StreamName": "x" * 129, "ShardCount": 1}),
        ]
        for code, message, kwargs in cases:
            with self.subTest(kwargs=kwargs):
                self.assert_error(code, message, self.loose.create_stream, **kwargs)
        self.k.create_stream(StreamName="x" * 128, ShardCount=1)
        self.k.create_stream(StreamName="od", StreamModeDetails={"StreamMode": "ON_DEMAND"})
        self.assertEqual(len(self.k.list_shards(StreamName="od")["Shards"]), 4)
        limits = self.k.describe_limits()
        self.assertEqual((limits["ShardLimit"], limits["OpenShardCount"], limits["OnDemandStreamCount"],
                          limits["OnDemandStreamCountLimit"]), (10000, 7, 1, 50))

        self.assert_error("ResourceNotFoundException", f"Stream nope under account {ACCOUNT} not found.",
                          self.k.describe_stream, StreamName="nope")
        self.assert_error("ResourceNotFoundException", f"Stream s under account {ACCOUNT} not found.",
                          self.k.describe_stream, StreamARN="arn:aws:kinesis:us-east-1:999999999999:stream/s")
        self.assert_error("InvalidArgumentException", "StreamName and StreamARN must identify the same stream",
                          self.k.describe_stream, StreamName="s", StreamARN=ARN_PREFIX + "od")
        self.k.delete_stream(StreamName="s")
        self.assert_error("ResourceNotFoundException", None, self.k.describe_stream, StreamName="s")

    def test_list_streams_with_tokens(self):
        for name in ("c", "a", "b"):
            self.k.create_stream(StreamName=name, ShardCount=1)
        first = self.k.list_streams(Limit=2)
        self.assertEqual(first["StreamNames"], ["a", "b"])
        self.assertTrue(first["HasMoreStreams"])
        self.assertEqual(first["StreamSummaries"][0]["StreamARN"], ARN_PREFIX + "a")
        self.assertEqual(first["StreamSummaries"][0]["StreamModeDetails"], {"StreamMode": "PROVISIONED"})
        rest = self.k.list_streams(NextToken=first["NextToken"])
        self.assertEqual(rest["StreamNames"], ["c"])
        self.assertFalse(rest["HasMoreStreams"])
        self.assertNotIn("NextToken", rest)
        self.assertEqual(self.k.list_streams(ExclusiveStartStreamName="a")["StreamNames"], ["b", "c"])
        self.assert_error("InvalidArgumentException", "Limit must not exceed 10000", self.k.list_streams, Limit=10001)
        self.assert_error("InvalidArgumentException", "Invalid token", self.k.list_streams, NextToken="nope")

    # ---- records ----

    def test_put_record_placement_and_sequence_numbers(self):
        self.k.create_stream(StreamName="s", ShardCount=2)
        low = [k for k in ("a", "b", "c", "d", "k") if hashlib.md5(k.encode()).digest()[0] < 0x80]
        high = [k for k in ("a", "b", "c", "d", "k") if hashlib.md5(k.encode()).digest()[0] >= 0x80]
        r1 = self.k.put_record(StreamName="s", Data=b"x", PartitionKey=low[0])
        r2 = self.k.put_record(StreamName="s", Data=b"y", PartitionKey=low[0])
        r3 = self.k.put_record(StreamName="s", Data=b"z", PartitionKey=high[0])
        self.assertEqual((r1["ShardId"], r1["SequenceNumber"], r1["EncryptionType"]), (shard_name(0), "1", "NONE"))
        self.assertEqual((r2["ShardId"], r2["SequenceNumber"]), (shard_name(0), "2"))
        self.assertEqual((r3["ShardId"], r3["SequenceNumber"]), (shard_name(1), "1"))
        for key, shard in [("0", 0), (str(2 ** 127 - 1), 0), (str(2 ** 127), 1), (str(TOP), 1), ("+0001", 0)]:
            with self.subTest(key=key):
                r = self.k.put_record(StreamName="s", Data=b"e", PartitionKey="p", ExplicitHashKey=key)
                self.assertEqual(r["ShardId"], shard_name(shard))
        for key in (str(2 ** 128), "-1", "+", "", "1e3", "12a"):
            with self.subTest(key=key):
                self.assert_error("InvalidArgumentException",
                                  "ExplicitHashKey must be a decimal integer between 0 and 2^128 - 1",
                                  self.k.put_record, StreamName="s", Data=b"e", PartitionKey="p", ExplicitHashKey=key)
        self.k.put_record(StreamName="s", Data=b"", PartitionKey="\u20ac" * 256)
        self.assert_error("ValidationException", "PartitionKey must contain 1 to 256 characters",
                          self.k.put_record, StreamName="s", Data=b"", PartitionKey="\u20ac" * 257)
        self.k.put_record(StreamName="s", Data=b"q" * 1048575, PartitionKey="a")
        self.assert_error("ValidationException",
                          "1 validation error detected: Value at 'data' failed to satisfy constraint: Member must "
                          "have length less than or equal to 1048576",
                          self.k.put_record, StreamName="s", Data=b"q" * 1048576, PartitionKey="a")
        self.k.start_stream_encryption(StreamName="s", EncryptionType="KMS", KeyId="alias/k")
        self.assertEqual(self.k.put_record(StreamName="s", Data=b"x", PartitionKey="a")["EncryptionType"], "KMS")

    def test_put_records_batches(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        out = self.k.put_records(StreamName="s", Records=[{"Data": b"%d" % i, "PartitionKey": "k"} for i in range(500)])
        self.assertEqual(out["FailedRecordCount"], 0)
        self.assertEqual([r["SequenceNumber"] for r in out["Records"]], [str(i) for i in range(1, 501)])
        self.assert_error("ValidationException",
                          "1 validation error detected: Value at 'records' failed to satisfy constraint: Member must "
                          "have length less than or equal to 500",
                          self.k.put_records, StreamName="s",
                          Records=[{"Data": b"x", "PartitionKey": "k"}] * 501)
        self.assert_error("ValidationException",
                          "1 validation error detected: Value at 'records.3.member.data' failed to satisfy "
                          "constraint: Member must have length less than or equal to 1048576",
                          self.k.put_records, StreamName="s",
                          Records=[{"Data": b"x", "PartitionKey": "k"}] * 2 + [{"Data": b"q" * 1048576,
                                                                                "PartitionKey": "k"}])
        exact = [{"Data": b"q" * (1048576 - 1), "PartitionKey": "k"}] * 5
        self.k.put_records(StreamName="s", Records=exact)
        self.assert_error("InvalidArgumentException", "Records size exceeds 5 MB limit", self.k.put_records,
                          StreamName="s", Records=exact + [{"Data": b"", "PartitionKey": "k"}])
        # Nothing of a refused batch was stored: the counter went on from 505.
        self.assertEqual(self.k.put_record(StreamName="s", Data=b"x", PartitionKey="k")["SequenceNumber"], "506")

    def test_malformed_data_is_refused(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        for data in ("A", "AB", "AB=", "QUJ=", "a b=", "!!!!"):
            with self.subTest(data=data):
                status, _, body = self.raw("PutRecord", json.dumps({"StreamName": "s", "Data": data,
                                                                     "PartitionKey": "k"}))
                self.assertEqual(status, 400)
                self.assertEqual(body["__type"], "SerializationException")
        status, _, body = self.raw("PutRecords", json.dumps({"StreamName": "s", "Records": [
            {"Data": "QUI=", "PartitionKey": "k"}, {"Data": "A", "PartitionKey": "k"}]}))
        self.assertEqual((status, body["__type"]), (400, "SerializationException"))
        self.assertEqual(body["message"], "Start of structure or map found where not expected: Records.2.Data must "
                                          "be a base64 string")
        status, _, body = self.raw("PutRecord", json.dumps({"StreamName": "s", "Data": "QUI=", "PartitionKey": "k"}))
        self.assertEqual((status, body["SequenceNumber"]), (200, "1"))
        records, _ = self.read_all("s", shard_name(0))
        self.assertEqual([r["Data"] for r in records], [b"AB"])

    # ---- iterators ----

    def test_iterator_types(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        for i in range(1, 4):
            self.k.put_record(StreamName="s", Data=b"r%d" % i, PartitionKey="a")
        it = self.k.get_shard_iterator(StreamName="s", ShardId=shard_name(0),
                                       ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
        page = self.k.get_records(ShardIterator=it)
        self.assertEqual([r["SequenceNumber"] for r in page["Records"]], ["1", "2", "3"])
        self.assertEqual(page["Records"][0]["Data"], b"r1")
        self.assertEqual(page["Records"][0]["PartitionKey"], "a")
        self.assertEqual(page["MillisBehindLatest"], 0)
        again = self.k.get_records(ShardIterator=it)
        self.assertEqual(len(again["Records"]), 3)
        empty = self.k.get_records(ShardIterator=page["NextShardIterator"])
        self.assertEqual(empty["Records"], [])
        self.assertIn("NextShardIterator", empty)

        latest = self.k.get_shard_iterator(StreamName="s", ShardId=shard_name(0),
                                           ShardIteratorType="LATEST")["ShardIterator"]
        self.k.put_record(StreamName="s", Data=b"r4", PartitionKey="a")
        self.assertEqual([r["SequenceNumber"] for r in self.k.get_records(ShardIterator=latest)["Records"]], ["4"])

        for kind, seq, first in [("AT_SEQUENCE_NUMBER", "2", "2"), ("AFTER_SEQUENCE_NUMBER", "2", "3"),
                                 ("AT_SEQUENCE_NUMBER", "0", "1")]:
            with self.subTest(kind=kind, seq=seq):
                records, _ = self.read_all("s", shard_name(0), kind, StartingSequenceNumber=seq)
                self.assertEqual(records[0]["SequenceNumber"], first)
        # Arrival times keep their fraction: a bound between two records
        # separates them (raw requests, since the SDK sends whole seconds).
        time.sleep(0.05)
        self.k.put_record(StreamName="s", Data=b"r5", PartitionKey="a")
        _, _, raw_page = self.raw("GetRecords", json.dumps({"ShardIterator": it}))
        arrivals = [r["ApproximateArrivalTimestamp"] for r in raw_page["Records"]]
        self.assertIsInstance(arrivals[4], float)
        self.assertLess(arrivals[3], arrivals[4])
        _, _, at = self.raw("GetShardIterator", json.dumps({"StreamName": "s", "ShardId": shard_name(0),
                                                              "ShardIteratorType": "AT_TIMESTAMP",
                                                              "Timestamp": arrivals[4]}))
        self.assertEqual([r["SequenceNumber"] for r in self.k.get_records(ShardIterator=at["ShardIterator"])["Records"]],
                         ["5"])
        future = self.k.get_shard_iterator(StreamName="s", ShardId=shard_name(0), ShardIteratorType="AT_TIMESTAMP",
                                           Timestamp=arrivals[4] + 3600)["ShardIterator"]
        page = self.k.get_records(ShardIterator=future)
        self.assertEqual(page["Records"], [])
        # The bound stays with the next iterator of an open shard.
        self.k.put_record(StreamName="s", Data=b"r6", PartitionKey="a")
        self.assertEqual(self.k.get_records(ShardIterator=page["NextShardIterator"])["Records"], [])

        errors = [
            ({"ShardIteratorType": "latest"}, "InvalidArgumentException", "Invalid ShardIteratorType: latest"),
            ({"ShardIteratorType": "AT_SEQUENCE_NUMBER", "StartingSequenceNumber": "abc"},
             "InvalidArgumentException", "StartingSequenceNumber must be an integer"),
            ({"ShardIteratorType": "AT_SEQUENCE_NUMBER", "StartingSequenceNumber": "-1"},
             "InvalidArgumentException", "Invalid StartingSequenceNumber"),
            ({"ShardIteratorType": "AFTER_SEQUENCE_NUMBER", "StartingSequenceNumber": str(2 ** 63 - 1)},
             "InvalidArgumentException", "Invalid StartingSequenceNumber"),
            ({"ShardIteratorType": "AT_TIMESTAMP"}, "InvalidArgumentException", "Timestamp required"),
            ({"ShardIteratorType": "LATEST", "ShardId": "shardId-000000000009"}, "ResourceNotFoundException",
             f"Shard shardId-000000000009 in stream s under account {ACCOUNT} does not exist"),
        ]
        for kwargs, code, message in errors:
            with self.subTest(kwargs=kwargs):
                args = {"StreamName": "s", "ShardId": shard_name(0)}
                args.update(kwargs)
                self.assert_error(code, message, self.k.get_shard_iterator, **args)

    def test_get_records_paging_limits_and_tokens(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        self.k.create_stream(StreamName="other", ShardCount=1)
        self.k.put_records(StreamName="s", Records=[{"Data": b"%d" % i, "PartitionKey": "a"} for i in range(5)])
        it = self.k.get_shard_iterator(StreamName="s", ShardId=shard_name(0),
                                       ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
        first = self.k.get_records(ShardIterator=it, Limit=2)
        self.assertEqual([r["SequenceNumber"] for r in first["Records"]], ["1", "2"])
        second = self.k.get_records(ShardIterator=first["NextShardIterator"], Limit=2)
        self.assertEqual([r["SequenceNumber"] for r in second["Records"]], ["3", "4"])
        for limit, code, message in [(0, "InvalidArgumentException", "Limit must be positive"),
                                     (10001, "InvalidArgumentException", "Limit must not exceed 10000")]:
            with self.subTest(limit=limit):
                self.assert_error(code, message, self.loose.get_records, ShardIterator=it, Limit=limit)
        self.assert_error("InvalidArgumentException", "Iterator does not belong to StreamARN", self.k.get_records,
                          ShardIterator=it, StreamARN=ARN_PREFIX + "other")
        self.assert_error("InvalidArgumentException", "Invalid token", self.k.get_records, ShardIterator="garbage")
        token = self.k.list_shards(StreamName="s", MaxResults=1)
        self.assertNotIn("NextToken", token)
        self.k.split_shard(StreamName="s", ShardToSplit=shard_name(0), NewStartingHashKey=str(2 ** 127))
        listing = self.k.list_shards(StreamName="s", MaxResults=1)
        self.assert_error("InvalidArgumentException", "Invalid token", self.k.get_records,
                          ShardIterator=listing["NextToken"])
        other_region = self.server.client("kinesis", region="eu-west-1")
        self.assert_error("InvalidArgumentException", "Invalid token", other_region.get_records, ShardIterator=it)
        self.k.delete_stream(StreamName="s")
        self.assert_error("InvalidArgumentException", "Invalid token", self.k.get_records, ShardIterator=it)

    def test_ten_mebibyte_read_cap(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        for _ in range(11):
            self.k.put_record(StreamName="s", Data=b"q" * 1048575, PartitionKey="a")
        it = self.k.get_shard_iterator(StreamName="s", ShardId=shard_name(0),
                                       ShardIteratorType="TRIM_HORIZON")["ShardIterator"]
        page = self.k.get_records(ShardIterator=it)
        self.assertEqual(len(page["Records"]), 10)
        self.assertGreaterEqual(page["MillisBehindLatest"], 0)
        rest = self.k.get_records(ShardIterator=page["NextShardIterator"])
        self.assertEqual([r["SequenceNumber"] for r in rest["Records"]], ["11"])

    # ---- resharding ----

    def test_split_then_read_parent_and_children_to_the_end(self):
        self.k.create_stream(StreamName="u", ShardCount=1)
        self.k.put_record(StreamName="u", Data=b"before", PartitionKey="a")
        self.k.split_shard(StreamName="u", ShardToSplit=shard_name(0), NewStartingHashKey=str(2 ** 127))
        shards = self.k.list_shards(StreamName="u")["Shards"]
        self.assertEqual([(s["ShardId"], s["HashKeyRange"]["StartingHashKey"], s["HashKeyRange"]["EndingHashKey"],
                           s.get("ParentShardId")) for s in shards],
                         [(shard_name(0), "0", str(TOP), None),
                          (shard_name(1), "0", str(2 ** 127 - 1), shard_name(0)),
                          (shard_name(2), str(2 ** 127), str(TOP), shard_name(0))])
        self.assertEqual(shards[0]["SequenceNumberRange"]["EndingSequenceNumber"], "1")
        latest = self.k.list_shards(StreamName="u", ShardFilter={"Type": "AT_LATEST"})["Shards"]
        self.assertEqual([s["ShardId"] for s in latest], [shard_name(1), shard_name(2)])
        page = self.k.list_shards(StreamName="u", MaxResults=1)
        self.assertEqual(len(page["Shards"]), 1)
        nxt = self.k.list_shards(NextToken=page["NextToken"], MaxResults=1)
        self.assertEqual(nxt["Shards"][0]["ShardId"], shard_name(1))

        after = self.k.put_record(StreamName="u", Data=b"after", PartitionKey="a")
        self.assertIn(after["ShardId"], (shard_name(1), shard_name(2)))
        parent, end = self.read_all("u", shard_name(0))
        self.assertEqual([r["Data"] for r in parent], [b"before"])
        self.assertIsNone(end)
        # A position past the closed shard's last record ends it at once, and
        # so does a time bound after its last record.
        _, end = self.read_all("u", shard_name(0), "LATEST")
        self.assertIsNone(end)
        future = self.k.get_shard_iterator(StreamName="u", ShardId=shard_name(0), ShardIteratorType="AT_TIMESTAMP",
                                           Timestamp=parent[0]["ApproximateArrivalTimestamp"].timestamp() + 3600)
        self.assertNotIn("NextShardIterator", self.k.get_records(ShardIterator=future["ShardIterator"]))
        child, end = self.read_all("u", after["ShardId"])
        self.assertEqual([r["Data"] for r in child], [b"after"])
        self.assertIsNotNone(end)

        message = (f"Shard {shard_name(0)} in stream u under account {ACCOUNT} has already been merged or split, "
                   "and thus is not eligible for merging or splitting.")
        self.assert_error("InvalidArgumentException", message, self.k.split_shard, StreamName="u",
                          ShardToSplit=shard_name(0), NewStartingHashKey="5")
        bounds = [("1", False), ("2", True), (str(2 ** 127 - 1), False)]
        for key, ok in bounds:
            with self.subTest(key=key):
                if ok:
                    self.k.split_shard(StreamName="u", ShardToSplit=shard_name(1), NewStartingHashKey=key)
                else:
                    self.assert_error("InvalidArgumentException", None, self.k.split_shard, StreamName="u",
                                      ShardToSplit=shard_name(1), NewStartingHashKey=key)
        self.assert_error("ValidationException", None, self.k.split_shard, StreamName="u",
                          ShardToSplit=shard_name(2), NewStartingHashKey="abc")
        self.assert_error("ResourceNotFoundException",
                          f"Could not find shard shardId-000000000099 in stream u under account {ACCOUNT}.",
                          self.k.split_shard, StreamName="u", ShardToSplit="shardId-000000000099",
                          NewStartingHashKey="5")
        self.assert_error("NotImplemented", "velk does not implement kinesis:ListShards timestamp filters yet",
                          self.k.list_shards, StreamName="u", ShardFilter={"Type": "AT_TIMESTAMP"})

    def test_merge_and_update_shard_count(self):
        self.k.create_stream(StreamName="m", ShardCount=3)
        self.assert_error("InvalidArgumentException", shard_name(2), self.k.merge_shards, StreamName="m",
                          ShardToMerge=shard_name(0), AdjacentShardToMerge=shard_name(2))
        self.k.merge_shards(StreamName="m", ShardToMerge=shard_name(1), AdjacentShardToMerge=shard_name(0))
        merged = self.k.list_shards(StreamName="m", ShardFilter={"Type": "AT_LATEST"})["Shards"]
        self.assertEqual(merged[-1]["ShardId"], shard_name(3))
        self.assertEqual(merged[-1]["HashKeyRange"]["StartingHashKey"], "0")
        self.assertEqual((merged[-1]["ParentShardId"], merged[-1]["AdjacentParentShardId"]),
                         (shard_name(1), shard_name(0)))

        self.k.create_stream(StreamName="g", ShardCount=3)
        self.k.put_record(StreamName="g", Data=b"old", PartitionKey="a")
        out = self.k.update_shard_count(StreamName="g", TargetShardCount=4, ScalingType="UNIFORM_SCALING")
        self.assertEqual((out["CurrentShardCount"], out["TargetShardCount"], out["StreamName"]), (3, 4, "g"))
        self.assertEqual(self.k.describe_stream_summary(StreamName="g")["StreamDescriptionSummary"]["OpenShardCount"], 4)
        open_shards = self.k.list_shards(StreamName="g", ShardFilter={"Type": "AT_LATEST"})["Shards"]
        ranges = sorted((int(s["HashKeyRange"]["StartingHashKey"]), int(s["HashKeyRange"]["EndingHashKey"]))
                        for s in open_shards)
        self.assertEqual(ranges[0][0], 0)
        self.assertEqual(ranges[-1][1], TOP)
        for (_, end), (start, _) in zip(ranges, ranges[1:]):
            self.assertEqual(end + 1, start)
        self.k.update_shard_count(StreamName="g", TargetShardCount=1, ScalingType="UNIFORM_SCALING")
        self.assertEqual(len(self.k.list_shards(StreamName="g", ShardFilter={"Type": "AT_LATEST"})["Shards"]), 1)
        # Every record is still read by walking from the first shard through its children.
        self.k.put_record(StreamName="g", Data=b"new", PartitionKey="a")
        seen = []
        for s in self.k.list_shards(StreamName="g")["Shards"]:
            seen += [r["Data"] for r in self.read_all("g", s["ShardId"])[0]]
        self.assertEqual(sorted(seen), [b"new", b"old"])

        for kwargs, code, message in [
            ({"TargetShardCount": 2, "ScalingType": "OTHER"}, "InvalidArgumentException", "Invalid ScalingType"),
            ({"TargetShardCount": 0, "ScalingType": "UNIFORM_SCALING"}, "InvalidArgumentException",
             "TargetShardCount must be positive"),
            ({"TargetShardCount": 10001, "ScalingType": "UNIFORM_SCALING"}, "InvalidArgumentException",
             "TargetShardCount must be between 1 and 10000"),
        ]:
            with self.subTest(kwargs=kwargs):
                self.assert_error(code, message, self.loose.update_shard_count, StreamName="g", **kwargs)
        self.k.update_stream_mode(StreamARN=ARN_PREFIX + "g", StreamModeDetails={"StreamMode": "ON_DEMAND"})
        self.assert_error("ValidationException",
                          f"Request is invalid. Stream g under account {ACCOUNT} is in On-Demand mode.",
                          self.k.update_shard_count, StreamName="g", TargetShardCount=2, ScalingType="UNIFORM_SCALING")

    # ---- consumers and settings ----

    def test_consumers(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        arn = ARN_PREFIX + "s"
        c1 = self.k.register_stream_consumer(StreamARN=arn, ConsumerName="c1")["Consumer"]
        self.assertEqual((c1["ConsumerARN"], c1["ConsumerStatus"]), (arn + "/consumer/c1", "ACTIVE"))
        for i in range(2, 21):
            self.k.register_stream_consumer(StreamARN=arn, ConsumerName=f"c{i}")
        self.assert_error("LimitExceededException", "Maximum 20 consumers per stream",
                          self.k.register_stream_consumer, StreamARN=arn, ConsumerName="c21")
        self.assert_error("ResourceInUseException", "Consumer already exists",
                          self.k.register_stream_consumer, StreamARN=arn, ConsumerName="c1")
        d = self.k.describe_stream_consumer(ConsumerARN=c1["ConsumerARN"])["ConsumerDescription"]
        self.assertEqual((d["ConsumerName"], d["StreamARN"]), ("c1", arn))
        self.assertEqual(self.k.describe_stream_consumer(StreamARN=arn, ConsumerName="c2")["ConsumerDescription"]
                         ["ConsumerARN"], arn + "/consumer/c2")
        self.assert_error("ResourceNotFoundException", f"Consumer bogus, account {ACCOUNT} not found.",
                          self.k.describe_stream_consumer, ConsumerARN="bogus")
        page = self.k.list_stream_consumers(StreamARN=arn, MaxResults=15)
        self.assertEqual(len(page["Consumers"]), 15)
        rest = self.k.list_stream_consumers(StreamARN=arn, NextToken=page["NextToken"], MaxResults=15)
        self.assertEqual([c["ConsumerName"] for c in rest["Consumers"]], [f"c{i}" for i in range(16, 21)])
        self.assertNotIn("NextToken", rest)
        self.k.deregister_stream_consumer(ConsumerARN=c1["ConsumerARN"])
        self.assertEqual(self.k.describe_stream_summary(StreamName="s")["StreamDescriptionSummary"]["ConsumerCount"], 19)
        self.k.register_stream_consumer(StreamARN=arn, ConsumerName="c1")
        self.k.delete_stream(StreamName="s")

    def test_tags_retention_encryption_monitoring(self):
        self.k.create_stream(StreamName="s", ShardCount=1)
        self.k.add_tags_to_stream(StreamName="s", Tags={f"k{i:02d}": "v" for i in range(50)})
        self.assert_error("LimitExceededException", "Maximum 50 tags per stream", self.k.add_tags_to_stream,
                          StreamName="s", Tags={"new": "v"})
        self.k.add_tags_to_stream(StreamName="s", Tags={"k00": "changed"})
        first = self.k.list_tags_for_stream(StreamName="s", Limit=1)
        self.assertEqual((first["Tags"], first["HasMoreTags"]), ([{"Key": "k00", "Value": "changed"}], True))
        self.k.remove_tags_from_stream(StreamName="s", TagKeys=[f"k{i:02d}" for i in range(1, 50)] + ["absent"])
        rest = self.k.list_tags_for_stream(StreamName="s", ExclusiveStartTagKey="k00")
        self.assertEqual((rest["Tags"], rest["HasMoreTags"]), ([], False))

        self.k.increase_stream_retention_period(StreamName="s", RetentionPeriodHours=48)
        retention = [
            (self.k.increase_stream_retention_period, 23,
             "Minimum allowed retention period is 24 hours. Requested retention period (23 hours) is too short."),
            (self.k.increase_stream_retention_period, 8761,
             "Maximum allowed retention period is 8760 hours. Requested retention period (8761 hours) is too long."),
            (self.k.increase_stream_retention_period, 30,
             "Requested retention period (30 hours) for stream s can not be shorter than existing retention period "
             "(48 hours). Use DecreaseRetentionPeriod API."),
            (self.k.decrease_stream_retention_period, 72,
             "Requested retention period (72 hours) for stream s can not be longer than existing retention period "
             "(48 hours). Use IncreaseRetentionPeriod API."),
        ]
        for call, hours, message in retention:
            with self.subTest(hours=hours):
                self.assert_error("InvalidArgumentException", message, call, StreamName="s",
                                  RetentionPeriodHours=hours)
        self.k.decrease_stream_retention_period(StreamName="s", RetentionPeriodHours=24)
        self.assertEqual(self.k.describe_stream(StreamName="s")["StreamDescription"]["RetentionPeriodHours"], 24)

        self.k.stop_stream_encryption(StreamName="s", EncryptionType="KMS", KeyId="k")
        self.k.start_stream_encryption(StreamName="s", EncryptionType="KMS", KeyId="alias/k")
        d = self.k.describe_stream(StreamName="s")["StreamDescription"]
        self.assertEqual((d["EncryptionType"], d["KeyId"]), ("KMS", "alias/k"))
        self.k.stop_stream_encryption(StreamName="s", EncryptionType="KMS", KeyId="alias/k")
        d = self.k.describe_stream(StreamName="s")["StreamDescription"]
        self.assertEqual(d["EncryptionType"], "NONE")
        self.assertNotIn("KeyId", d)

        on = self.k.enable_enhanced_monitoring(StreamName="s", ShardLevelMetrics=["IncomingBytes"])
        self.assertEqual((on["CurrentShardLevelMetrics"], on["DesiredShardLevelMetrics"]), ([], ["IncomingBytes"]))
        twice = self.k.enable_enhanced_monitoring(StreamName="s", ShardLevelMetrics=["IncomingBytes", "ALL"])
        self.assertEqual(twice["DesiredShardLevelMetrics"], ["IncomingBytes", "ALL"])
        off = self.k.disable_enhanced_monitoring(StreamName="s", ShardLevelMetrics=["ALL"])
        self.assertEqual(off["DesiredShardLevelMetrics"], [])
        self.assert_error("InvalidArgumentException", "Invalid stream mode", self.k.update_stream_mode,
                          StreamARN=ARN_PREFIX + "s", StreamModeDetails={"StreamMode": "FAST"})

    # ---- the envelope and the operations not carried out ----

    def test_envelope_and_not_implemented(self):
        status, _, body = self.raw(None, b"{}")
        self.assertEqual((status, body), (400, {"__type": "MissingAuthenticationToken",
                                                "message": "Missing X-Amz-Target header"}))
        status, _, body = self.raw("ListStreams", b"[]")
        self.assertEqual((status, body["message"]),
                         (400, "Start of structure or map found where not expected: request body must be an object"))
        status, _, body = self.raw("ListStreams", b"")
        self.assertEqual((status, body["StreamNames"]), (200, []))
        status, _, body = self.raw("liststreams", b"{}")
        self.assertEqual((status, body["__type"]), (400, "InvalidAction"))
        status, _, body = self.raw("SubscribeToShard", b"[]")
        self.assertEqual((status, body["message"]), (501, "velk does not implement kinesis:SubscribeToShard yet"))
        arn = ARN_PREFIX + "s"
        table = [
            ("TagResource", {}, 400, "MissingParameter", "The request must contain the parameter ResourceARN."),
            ("TagResource", {"ResourceARN": arn, "Tags": {"a": "b"}}, 501, "NotImplemented",
             "velk does not implement kinesis:TagResource yet"),
            ("UntagResource", {"ResourceARN": arn, "TagKeys": [1]}, 400, "SerializationException", None),
            ("UntagResource", {"ResourceARN": arn, "TagKeys": ["a"]}, 501, "NotImplemented", None),
            ("GetResourcePolicy", {}, 400, "MissingParameter", None),
            ("GetResourcePolicy", {"ResourceARN": arn}, 501, "NotImplemented", None),
            ("PutResourcePolicy", {"ResourceARN": arn, "Policy": "{}"}, 501, "NotImplemented", None),
            ("DeleteResourcePolicy", {"ResourceARN": arn}, 501, "NotImplemented", None),
            ("ListTagsForResource", {"ResourceARN": 5}, 400, "SerializationException", None),
            ("ListTagsForResource", {"ResourceARN": arn}, 501, "NotImplemented", None),
            ("UpdateMaxRecordSize", {"MaxRecordSizeInKiB": "x", "StreamARN": arn}, 400, "SerializationException", None),
            ("UpdateAccountSettings", {}, 400, "MissingParameter", None),
            ("UpdateAccountSettings", {"MinimumThroughputBillingCommitment": {"Status": "ENABLED"}}, 501,
             "NotImplemented", None),
            ("UpdateStreamWarmThroughput", {"StreamARN": arn, "WarmThroughputMiBps": 5}, 501, "NotImplemented", None),
            ("DescribeAccountSettings", [], 400, "SerializationException", None),
            ("DescribeAccountSettings", {}, 501, "NotImplemented", None),
        ]
        for op, body, status, code, message in table:
            with self.subTest(op=op, body=body):
                got_status, _, got = self.raw(op, json.dumps(body))
                self.assertEqual((got_status, got["__type"]), (status, code))
                if message:
                    self.assertEqual(got["message"], message)
        status, _, body = self.raw("DescribeLimits", json.dumps({"Unknown": 1}))
        self.assertEqual((status, body["ShardLimit"]), (200, 10000))
        status, _, body = self.raw("ListStreams", json.dumps({"Limit": "10"}))
        self.assertEqual(body["message"], "Start of structure or map found where not expected: Limit must be an integer")


if __name__ == "__main__":
    unittest.main()
