"""S3 buckets of two accounts, the second reached through AssumeRole: each
account lists its own buckets under its own owner, bucket names stay one
namespace, and the split holds across a restart."""
import unittest

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError

from harness import Server

OTHER = "210987654321"


def code_of(call, **kwargs):
    try:
        call(**kwargs)
    except ClientError as e:
        return e.response["Error"]["Code"]
    raise AssertionError("the call succeeded")


class TwoAccounts(unittest.TestCase):
    def clients(self, server):
        mine = server.client("s3", s3={"addressing_style": "path"})
        creds = server.client("sts").assume_role(RoleArn=f"arn:aws:iam::{OTHER}:role/r",
                                                 RoleSessionName="s3-user")["Credentials"]
        theirs = boto3.client("s3", endpoint_url=server.endpoint, region_name="us-east-1",
                              aws_access_key_id=creds["AccessKeyId"], aws_secret_access_key=creds["SecretAccessKey"],
                              aws_session_token=creds["SessionToken"],
                              config=Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"}))
        return mine, theirs

    @staticmethod
    def listing(s3):
        out = s3.list_buckets()
        return [b["Name"] for b in out["Buckets"]], out["Owner"]["ID"]

    def test_each_account_lists_its_own(self):
        server = Server(ephemeral=False).start()
        try:
            mine, theirs = self.clients(server)
            mine.create_bucket(Bucket="default-b")
            theirs.create_bucket(Bucket="other-b")
            my_names, my_owner = self.listing(mine)
            their_names, their_owner = self.listing(theirs)
            self.assertEqual(my_names, ["default-b"])
            self.assertEqual(their_names, ["other-b"])
            self.assertNotEqual(my_owner, their_owner)
            self.assertRegex(their_owner, r"^[0-9a-f]{64}$")
            # A new bucket's ACL names the account that made it.
            self.assertEqual(theirs.get_bucket_acl(Bucket="other-b")["Owner"]["ID"], their_owner)
            self.assertEqual(mine.get_bucket_acl(Bucket="default-b")["Owner"]["ID"], my_owner)

            self.assertEqual(code_of(theirs.create_bucket, Bucket="default-b"), "BucketAlreadyExists")
            self.assertEqual(code_of(mine.create_bucket, Bucket="other-b"), "BucketAlreadyExists")
            self.assertEqual(code_of(theirs.create_bucket, Bucket="other-b"), "BucketAlreadyOwnedByYou")

            server.stop()
            server.start()
            mine, theirs = self.clients(server)
            self.assertEqual(self.listing(mine), (my_names, my_owner))
            self.assertEqual(self.listing(theirs), (their_names, their_owner))
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
