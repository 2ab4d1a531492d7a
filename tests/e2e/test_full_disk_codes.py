"""The code a full disk is answered with is the one each service's API names
its internal fault by: S3 "InternalError", DynamoDB "InternalServerError",
the others "InternalFailure"; the message is the same everywhere.

Needs root to mount a small tmpfs; without it the module is skipped."""
import unittest

import botocore.exceptions

from harness import SmallDiskTestCase

DISK_FULL = "storage error: database or disk is full"


class FullDiskCodes(SmallDiskTestCase):
    def refusal(self, write, limit=500):
        """Calls write(i) until it is refused; the refusal's error."""
        for i in range(limit):
            try:
                write(i)
            except botocore.exceptions.ClientError as e:
                return e.response
        self.fail("the disk never filled")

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
            ("s3", lambda i: s3.put_object(Bucket="full", Key=f"k{i}", Body=b"o" * (1 << 20)), "InternalError"),
            ("dynamodb", lambda i: ddb.put_item(TableName="full", Item={"pk": {"S": f"i{i}"},
                                                                        "v": {"S": "x" * 300000}}),
             "InternalServerError"),
            ("sqs", lambda i: sqs.send_message(QueueUrl=url, MessageBody="m" * 200000), "InternalFailure"),
            ("ssm", lambda i: ssm.put_parameter(Name=f"/p{i}", Value="v" * 4000, Type="String"), "InternalFailure"),
        ]
        for service, write, code in cases:
            with self.subTest(service=service):
                response = self.refusal(write)
                self.assertEqual(response["ResponseMetadata"]["HTTPStatusCode"], 500, response)
                self.assertEqual((response["Error"]["Code"], response["Error"]["Message"]), (code, DISK_FULL))


if __name__ == "__main__":
    unittest.main()
