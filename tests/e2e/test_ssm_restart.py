"""SSM parameters survive a restart of velk-server on its data directory:
every version with its labels, the tags, and the opaque form of a
SecureString; the reset empties both tables."""
import unittest

from harness import Server


class SsmRestartTest(unittest.TestCase):
    def test_restart_keeps_parameters_versions_labels_and_tags(self):
        first = Server(ephemeral=False).start()
        try:
            ssm = first.client("ssm")
            ssm.put_parameter(Name="/kept/a", Value="one", Type="String", Tags=[{"Key": "env", "Value": "prod"}])
            ssm.put_parameter(Name="/kept/a", Value="two", Overwrite=True)
            ssm.label_parameter_version(Name="/kept/a", ParameterVersion=1, Labels=["first"])
            ssm.put_parameter(Name="/kept/s", Value="hidden", Type="SecureString")
            history_before = ssm.get_parameter_history(Name="/kept/a")["Parameters"]
            opaque_before = ssm.get_parameter(Name="/kept/s")["Parameter"]["Value"]
            first.stop()
            second = Server(ephemeral=False, data_dir=first.data_dir).start()
            try:
                ssm = second.client("ssm")
                self.assertEqual(ssm.get_parameter_history(Name="/kept/a")["Parameters"], history_before)
                self.assertEqual(ssm.get_parameter(Name="/kept/a:first")["Parameter"]["Value"], "one")
                self.assertEqual(ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/kept/a")["TagList"],
                                 [{"Key": "env", "Value": "prod"}])
                self.assertEqual(ssm.get_parameter(Name="/kept/s")["Parameter"]["Value"], opaque_before)
                self.assertEqual(ssm.get_parameter(Name="/kept/s", WithDecryption=True)["Parameter"]["Value"],
                                 "hidden")
                status, _, _ = second.request("POST", "/velk-api/reset")
                self.assertEqual(status, 200)
                self.assertEqual(ssm.describe_parameters()["Parameters"], [])
                ssm.put_parameter(Name="/kept/a", Value="fresh", Type="String")
                self.assertEqual(ssm.list_tags_for_resource(ResourceType="Parameter", ResourceId="/kept/a")["TagList"],
                                 [])
            finally:
                second.close()
        finally:
            first.close()


if __name__ == "__main__":
    unittest.main()
