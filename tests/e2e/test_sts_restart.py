"""STS sessions survive a restart of velk-server on its data directory: a
session's key still resolves to the role's account, in STS and in every
other service."""
import unittest

import boto3
from botocore.config import Config

from harness import ACCOUNT, Server


def session_client(server, service, creds):
    return boto3.client(service, endpoint_url=server.endpoint, region_name="us-east-1",
                        aws_access_key_id=creds["AccessKeyId"], aws_secret_access_key=creds["SecretAccessKey"],
                        aws_session_token=creds["SessionToken"], config=Config(retries={"max_attempts": 1}))


class StsRestartTest(unittest.TestCase):
    def test_restart_keeps_sessions(self):
        first = Server(ephemeral=False).start()
        try:
            out = first.client("sts", parameter_validation=False).assume_role(RoleArn="arn:aws:iam::111122223333:role/kept",
                                                  RoleSessionName="r1", DurationSeconds=0)
            creds = out["Credentials"]
            first.stop()
            second = Server(ephemeral=False, data_dir=first.data_dir).start()
            try:
                # Expired (DurationSeconds 0) and restarted: still the role's.
                me = session_client(second, "sts", creds).get_caller_identity()
                self.assertEqual(me["Account"], "111122223333")
                self.assertEqual(me["Arn"], "arn:aws:sts::111122223333:assumed-role/kept/r1")
                self.assertEqual(me["UserId"], out["AssumedRoleUser"]["AssumedRoleId"])
                url = session_client(second, "sqs", creds).create_queue(QueueName="after-restart")["QueueUrl"]
                self.assertIn("/111122223333/", url)
                status, _, _ = second.request("POST", "/velk-api/reset")
                self.assertEqual(status, 200)
                self.assertEqual(session_client(second, "sts", creds).get_caller_identity()["Account"], ACCOUNT)
            finally:
                second.close()
        finally:
            first.close()


if __name__ == "__main__":
    unittest.main()
