"""The code a full disk is answered with is the one each service's API model
names its internal fault by (S3 "InternalError", DynamoDB
"InternalServerError", KMS "KMSInternalException", ...; "InternalFailure"
where the model names none); the message is the same everywhere. On a disk
with no byte free and the reserve held, the deletes a user reaches for
still run: a TransactWriteItems of deletes and condition checks, DynamoDB's
DeleteBackup and KMS's ScheduleKeyDeletion.

Needs root to mount a small tmpfs; without it the module is skipped."""
import os
import unittest

import botocore.exceptions

from harness import SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"

# The code each service's model names its internal fault by, and one write
# of it that adds data.
OWN_CODES = {
    "s3": "InternalError",
    "dynamodb": "InternalServerError",
    "sqs": "InternalFailure",
    "sns": "InternalError",
    "kms": "KMSInternalException",
    "secretsmanager": "InternalServiceError",
    "ssm": "InternalServerError",
    "logs": "ServiceUnavailableException",
    "iam": "ServiceFailure",
    "lambda": "ServiceException",
    "events": "InternalException",
    "kinesis": "InternalFailureException",
}

FUNCTION = dict(FunctionName="fn", Runtime="provided.al2023", Handler="external",
                Role="arn:aws:iam::123456789012:role/velk-local", Code={"ZipFile": b"PK"})


class FullDiskCodes(SmallDiskTestCase):
    def refusal(self, write, limit=500):
        """Calls write(i) until it is refused; the refusal's error."""
        for i in range(limit):
            try:
                write(i)
            except botocore.exceptions.ClientError as e:
                return e.response
        self.fail("the disk never filled")

    def assertRefusedWith(self, response, code):
        self.assertEqual(response["ResponseMetadata"]["HTTPStatusCode"], 500, response)
        self.assertEqual((response["Error"]["Code"], response["Error"]["Message"]), (code, DISK_FULL), response)

    def test_each_service_answers_a_full_disk_with_its_own_code(self):
        server = self.start()
        s3, ddb, sqs, ssm = (server.client(n) for n in ("s3", "dynamodb", "sqs", "ssm"))
        s3.create_bucket(Bucket="full")
        ddb.create_table(TableName="full", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                         BillingMode="PAY_PER_REQUEST")
        url = sqs.create_queue(QueueName="full")["QueueUrl"]
        # S3 fills the disk; each write after it is refused the same way,
        # in its own service's terms.
        cases = [
            ("s3", lambda i: s3.put_object(Bucket="full", Key=f"k{i}", Body=b"o" * (1 << 20))),
            ("dynamodb", lambda i: ddb.put_item(TableName="full", Item={"pk": {"S": f"i{i}"},
                                                                        "v": {"S": "x" * 300000}})),
            ("sqs", lambda i: sqs.send_message(QueueUrl=url, MessageBody="m" * 200000)),
            ("ssm", lambda i: ssm.put_parameter(Name=f"/p{i}", Value="v" * 4000, Type="String")),
        ]
        for service, write in cases:
            with self.subTest(service=service):
                self.assertRefusedWith(self.refusal(write), OWN_CODES[service])

    def test_at_no_byte_free_deletes_run_and_every_write_has_its_services_code(self):
        server = self.start()
        c = {name: server.client(name) for name in OWN_CODES}
        c["s3"].create_bucket(Bucket="full")
        c["dynamodb"].create_table(TableName="full", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                                   AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}],
                                   BillingMode="PAY_PER_REQUEST")
        for pk in ("a", "b", "kept"):
            c["dynamodb"].put_item(TableName="full", Item={"pk": {"S": pk}, "v": {"S": "x" * 1000}})
        backup = c["dynamodb"].create_backup(TableName="full", BackupName="before")["BackupDetails"]["BackupArn"]
        url = c["sqs"].create_queue(QueueName="full")["QueueUrl"]
        topic = c["sns"].create_topic(Name="full")["TopicArn"]
        key = c["kms"].create_key()["KeyMetadata"]["KeyId"]
        function = c["lambda"].create_function(**FUNCTION)["FunctionArn"]
        c["kinesis"].create_stream(StreamName="full", ShardCount=1)
        c["kinesis"].get_waiter("stream_exists").wait(StreamName="full", WaiterConfig={"Delay": 1})
        reserve = os.path.getsize(os.path.join(self.data_dir, "velk.reserve"))
        self.assertGreater(reserve, 0)
        # Something else takes every byte the reserve left.
        fd = os.open(os.path.join(self.mount_point, "outside"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        st = os.statvfs(self.mount_point)
        self.assertEqual(st.f_bavail, 0)
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "velk.reserve")), reserve)

        writes = [
            ("s3", lambda: c["s3"].put_object(Bucket="full", Key="k", Body=b"o" * 4096)),
            ("dynamodb", lambda: c["dynamodb"].put_item(TableName="full", Item={"pk": {"S": "new"}})),
            ("sqs", lambda: c["sqs"].send_message(QueueUrl=url, MessageBody="m")),
            ("sns", lambda: c["sns"].create_topic(Name="another")),
            ("kms", lambda: c["kms"].create_key()),
            ("secretsmanager", lambda: c["secretsmanager"].create_secret(Name="s", SecretString="v")),
            ("ssm", lambda: c["ssm"].put_parameter(Name="/p", Value="v", Type="String")),
            ("logs", lambda: c["logs"].create_log_group(logGroupName="g")),
            ("iam", lambda: c["iam"].create_user(UserName="u")),
            ("lambda", lambda: c["lambda"].tag_resource(Resource=function, Tags={"k": "v"})),
            ("events", lambda: c["events"].put_rule(Name="r", EventPattern='{"source": ["x"]}')),
            ("kinesis", lambda: c["kinesis"].put_record(StreamName="full", PartitionKey="k", Data=b"r")),
        ]
        for service, write in writes:
            with self.subTest(service=service):
                with self.assertRaises(botocore.exceptions.ClientError) as refused:
                    write()
                self.assertRefusedWith(refused.exception.response, OWN_CODES[service])

        # The deletes a user reaches for run: items go in one transaction
        # of deletes and a condition check, a backup goes, and the key is
        # scheduled for deletion.
        ddb = c["dynamodb"]
        ddb.transact_write_items(TransactItems=[
            {"Delete": {"TableName": "full", "Key": {"pk": {"S": "a"}}}},
            {"Delete": {"TableName": "full", "Key": {"pk": {"S": "b"}}}},
            {"ConditionCheck": {"TableName": "full", "Key": {"pk": {"S": "kept"}},
                                "ConditionExpression": "attribute_exists(pk)"}},
        ])
        self.assertNotIn("Item", ddb.get_item(TableName="full", Key={"pk": {"S": "a"}}))
        self.assertNotIn("Item", ddb.get_item(TableName="full", Key={"pk": {"S": "b"}}))
        self.assertIn("Item", ddb.get_item(TableName="full", Key={"pk": {"S": "kept"}}))
        ddb.delete_backup(BackupArn=backup)
        self.assertEqual(ddb.list_backups(TableName="full")["BackupSummaries"], [])
        kms = c["kms"]
        scheduled = kms.schedule_key_deletion(KeyId=key, PendingWindowInDays=7)
        self.assertEqual(scheduled["KeyState"], "PendingDeletion")
        self.assertEqual(kms.describe_key(KeyId=key)["KeyMetadata"]["KeyState"], "PendingDeletion")
        # A transaction that also writes is refused as the write is.
        with self.assertRaises(botocore.exceptions.ClientError) as mixed:
            ddb.transact_write_items(TransactItems=[
                {"Delete": {"TableName": "full", "Key": {"pk": {"S": "kept"}}}},
                {"Put": {"TableName": "full", "Item": {"pk": {"S": "new"}}}},
            ])
        self.assertRefusedWith(mixed.exception.response, "InternalServerError")
        self.assertIn("Item", ddb.get_item(TableName="full", Key={"pk": {"S": "kept"}}))
        # And the way back: the other file goes, writes come back.
        os.remove(os.path.join(self.mount_point, "outside"))
        c["ssm"].put_parameter(Name="/p", Value="v", Type="String")
        kms.cancel_key_deletion(KeyId=key)
        self.assertEqual(kms.describe_key(KeyId=key)["KeyMetadata"]["KeyState"], "Disabled")


if __name__ == "__main__":
    unittest.main()
