"""The API Gateway v2 control plane for WebSocket APIs, driven by boto3, the
aws CLI and raw requests: every operation, its refusals, ids counting from
0000000001 in each process (also across the reset endpoint), and a restart
that starts with no APIs."""
import json
import re
import unittest

from botocore.exceptions import ClientError

from harness import Server, aws_cli

ID = re.compile(r"^[0-9a-f]{10}$")


class ControlPlane(unittest.TestCase):
    def setUp(self):
        self.server = Server().start()
        self.api = self.server.client("apigatewayv2")

    def tearDown(self):
        self.server.close()

    def raw(self, method, path, body=None):
        data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
        status, headers, out = self.server.request(method, path, {"content-type": "application/json"}, data)
        return status, (json.loads(out) if out else None), headers

    def refused(self, call, **kwargs):
        with self.assertRaises(ClientError) as caught:
            call(**kwargs)
        err = caught.exception.response
        return err["ResponseMetadata"]["HTTPStatusCode"], err["Error"]["Message"]

    def test_whole_api_with_boto3(self):
        made = self.api.create_api(Name="chat", ProtocolType="WEBSOCKET",
                                   RouteSelectionExpression="$request.body.action")
        api_id = made["ApiId"]
        # The first id of the process.
        self.assertEqual(api_id, "0000000001")
        self.assertEqual(made["ApiEndpoint"], self.server.endpoint)
        self.assertEqual((made["Name"], made["ProtocolType"]), ("chat", "WEBSOCKET"))
        self.assertEqual(made["RouteSelectionExpression"], "$request.body.action")
        self.assertEqual([a["ApiId"] for a in self.api.get_apis()["Items"]], [api_id])
        self.assertEqual(self.api.get_api(ApiId=api_id)["Name"], "chat")

        integ = self.api.create_integration(ApiId=api_id, IntegrationType="AWS_PROXY",
                                            IntegrationUri="functions/echo/invocations", TimeoutInMillis=5000)
        self.assertRegex(integ["IntegrationId"], ID)
        self.assertEqual((integ["IntegrationMethod"], integ["TimeoutInMillis"]), ("POST", 5000))
        self.assertNotIn("PayloadFormatVersion", integ)
        route = self.api.create_route(ApiId=api_id, RouteKey="join", Target="integrations/" + integ["IntegrationId"])
        self.assertEqual(route["RouteKey"], "join")
        self.assertEqual(self.api.get_route(ApiId=api_id, RouteId=route["RouteId"])["Target"],
                         "integrations/" + integ["IntegrationId"])
        rr = self.api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
        self.assertEqual(rr["RouteResponseKey"], "$default")
        self.assertEqual(len(self.api.get_route_responses(ApiId=api_id, RouteId=route["RouteId"])["Items"]), 1)

        stage = self.api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
        self.assertEqual((stage["StageName"], stage["AutoDeploy"]), ("dev", True))
        self.assertNotIn("DeploymentId", stage)
        dep = self.api.create_deployment(ApiId=api_id, StageName="prod", Description="first")
        self.assertRegex(dep["DeploymentId"], ID)
        self.assertEqual(dep["Description"], "first")
        self.assertEqual(self.api.get_deployment(ApiId=api_id, DeploymentId=dep["DeploymentId"])["DeploymentId"],
                         dep["DeploymentId"])
        prod = self.api.get_stage(ApiId=api_id, StageName="prod")
        self.assertEqual((prod["AutoDeploy"], prod["DeploymentId"]), (False, dep["DeploymentId"]))
        self.assertEqual(sorted(s["StageName"] for s in self.api.get_stages(ApiId=api_id)["Items"]), ["dev", "prod"])
        self.assertEqual(len(self.api.get_routes(ApiId=api_id)["Items"]), 1)
        self.assertEqual(len(self.api.get_integrations(ApiId=api_id)["Items"]), 1)

        self.api.delete_stage(ApiId=api_id, StageName="dev")
        self.api.delete_route(ApiId=api_id, RouteId=route["RouteId"])
        self.api.delete_integration(ApiId=api_id, IntegrationId=integ["IntegrationId"])
        self.api.delete_api(ApiId=api_id)
        self.assertEqual(self.refused(self.api.get_api, ApiId=api_id), (404, "Not found"))
        self.assertEqual(self.api.get_apis()["Items"], [])

    def test_refusals_through_boto3(self):
        api_id = self.api.create_api(Name="x", ProtocolType="WEBSOCKET", RouteSelectionExpression="$default")["ApiId"]
        integ = self.api.create_integration(ApiId=api_id, IntegrationType="AWS_PROXY", IntegrationUri="u")
        target = "integrations/" + integ["IntegrationId"]
        route = self.api.create_route(ApiId=api_id, RouteKey="$default", Target=target)
        self.api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
        self.api.create_stage(ApiId=api_id, StageName="dev")
        cases = [
            (self.api.create_api, dict(Name="x", ProtocolType="HTTP"), 400, "Only ProtocolType WEBSOCKET is supported"),
            (self.api.create_api, dict(Name="x", ProtocolType="WEBSOCKET"), 400,
             "RouteSelectionExpression is required for WebSocket APIs"),
            (self.api.create_route, dict(ApiId=api_id, RouteKey="$default", Target="bad"), 409,
             "A route with this RouteKey already exists"),
            (self.api.create_route, dict(ApiId=api_id, RouteKey="b"), 400, "Target is required"),
            (self.api.create_route, dict(ApiId=api_id, RouteKey="b", Target="integrations/zzz"), 400,
             "Target references an unknown integration"),
            (self.api.create_integration, dict(ApiId=api_id, IntegrationType="HTTP", IntegrationUri="u"), 400,
             "Only AWS_PROXY integrations are supported"),
            (self.api.create_integration, dict(ApiId=api_id, IntegrationType="AWS_PROXY"), 400,
             "IntegrationUri is required"),
            (self.api.create_stage, dict(ApiId=api_id, StageName="dev"), 409, "Stage already exists"),
            (self.api.create_stage, dict(ApiId=api_id, StageName="s", DeploymentId="0000000fff"), 400,
             "DeploymentId references an unknown deployment"),
            (self.api.create_route_response, dict(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default"),
             409, "Route response already exists"),
            (self.api.create_route_response, dict(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="other"),
             400, "Only the $default route response is supported"),
            (self.api.get_route, dict(ApiId=api_id, RouteId="$default"), 404, "Not found"),
            (self.api.get_stage, dict(ApiId=api_id, StageName="nope"), 404, "Not found"),
            (self.api.get_routes, dict(ApiId="nope"), 404, "Not found"),
            (self.api.get_deployments, dict(ApiId=api_id), 405, "Method not allowed"),
            (self.api.update_api, dict(ApiId=api_id, Name="y"), 405, "Method not allowed"),
        ]
        for call, kwargs, status, message in cases:
            self.assertEqual(self.refused(call, **kwargs), (status, message), (call.__name__, kwargs))

    def test_exception_classes(self):
        # Every SDK picks the exception class from x-amzn-ErrorType.
        api_id = self.api.create_api(Name="x", ProtocolType="WEBSOCKET", RouteSelectionExpression="$default")["ApiId"]
        self.api.create_stage(ApiId=api_id, StageName="dev")
        errors = self.api.exceptions
        cases = [
            (errors.NotFoundException, self.api.get_api, dict(ApiId="doesnotexist"), 404, "Not found"),
            (errors.NotFoundException, self.api.get_stage, dict(ApiId=api_id, StageName="nope"), 404, "Not found"),
            (errors.ConflictException, self.api.create_stage, dict(ApiId=api_id, StageName="dev"), 409,
             "Stage already exists"),
            (errors.BadRequestException, self.api.create_route, dict(ApiId=api_id, RouteKey="b"), 400,
             "Target is required"),
        ]
        for exception, call, kwargs, status, message in cases:
            with self.assertRaises(exception) as caught:
                call(**kwargs)
            err = caught.exception.response
            self.assertEqual((err["ResponseMetadata"]["HTTPStatusCode"], err["Error"]["Code"], err["Error"]["Message"]),
                             (status, exception.__name__, message))
        # The body keeps its one member; the header carries the type.
        status, body, headers = self.raw("GET", "/v2/apis/doesnotexist")
        self.assertEqual((status, body, headers["x-amzn-errortype"]), (404, {"message": "Not found"}, "NotFoundException"))
        status, _, headers = self.raw("PUT", "/v2/apis")
        self.assertEqual(status, 405)
        self.assertNotIn("x-amzn-errortype", headers)

    def test_raw_requests(self):
        for method, path, body, status, message in [
            ("POST", "/v2/apis", None, 400, "Name is required"),
            ("POST", "/v2/apis", {"name": ""}, 400, "Name is required"),
            ("POST", "/v2/apis", {"name": "a", "protocolType": "websocket"}, 400,
             "Only ProtocolType WEBSOCKET is supported"),
            ("GET", "/v2/apis", "[1]", 400, "Request body must be a JSON object"),
            ("DELETE", "/v2/apis/x", "nope", 400, "Request body must be a JSON object"),
            ("PUT", "/v2/apis", None, 405, "Method not allowed"),
            ("GET", "/v2/apis/a/b/c/d/e/f", None, 404, "Not found"),
        ]:
            got, answer, headers = self.raw(method, path, body)
            self.assertEqual((got, answer), (status, {"message": message}), (method, path, body))
            self.assertEqual(headers["content-type"], "application/json")
        # The keys an earlier client of this server sent still work.
        status, api, _ = self.raw("POST", "/v2/apis", {"Name": "p", "ProtocolType": "WEBSOCKET",
                                                       "RouteSelectionExpression": "$request.body.a"})
        self.assertEqual(status, 201)
        self.assertEqual(list(api), ["apiEndpoint", "apiId", "name", "protocolType", "routeSelectionExpression"])
        status, body, headers = self.raw("DELETE", "/v2/apis/" + api["apiId"])
        self.assertEqual((status, body), (204, None))
        self.assertNotIn("content-type", headers)
        self.assertEqual(self.raw("PATCH", "/v2/apis/" + api["apiId"])[0], 404)

    def test_ids_survive_reset_not_restart(self):
        first = self.api.create_api(Name="a", ProtocolType="WEBSOCKET", RouteSelectionExpression="x")["ApiId"]
        self.assertEqual(first, "0000000001")
        status, _, _ = self.server.request("POST", "/velk-api/reset")
        self.assertEqual(status, 200)
        self.assertEqual(self.api.get_apis()["Items"], [])
        second = self.api.create_api(Name="a", ProtocolType="WEBSOCKET", RouteSelectionExpression="x")["ApiId"]
        self.assertEqual(second, "0000000002")
        self.server.stop()
        self.server.start()
        self.api = self.server.client("apigatewayv2")
        self.assertEqual(self.api.get_apis()["Items"], [])
        again = self.api.create_api(Name="a", ProtocolType="WEBSOCKET", RouteSelectionExpression="x")["ApiId"]
        self.assertEqual(again, "0000000001")

    def test_trace_names_the_operations(self):
        api_id = self.api.create_api(Name="t", ProtocolType="WEBSOCKET", RouteSelectionExpression="x")["ApiId"]
        self.api.get_api(ApiId=api_id)
        status, _, data = self.server.request("GET", "/velk-api/trace")
        self.assertEqual(status, 200)
        text = data.decode()
        self.assertIn("CreateApi", text)
        self.assertIn("GetApi", text)
        self.assertIn("apigatewayv2", text)


class ControlPlaneCli(unittest.TestCase):
    def test_cli(self):
        with Server() as server:
            def cli(*args):
                done = aws_cli(server.endpoint, "apigatewayv2", *args)
                return done.returncode, (json.loads(done.stdout) if done.stdout.strip() else None), done.stderr

            code, api, err = cli("create-api", "--name", "cli", "--protocol-type", "WEBSOCKET",
                                 "--route-selection-expression", "$request.body.action")
            self.assertEqual(code, 0, err)
            api_id = api["ApiId"]
            self.assertRegex(api_id, ID)
            code, integ, err = cli("create-integration", "--api-id", api_id, "--integration-type", "AWS_PROXY",
                                   "--integration-uri", "functions/echo/invocations")
            self.assertEqual(code, 0, err)
            code, route, err = cli("create-route", "--api-id", api_id, "--route-key", "$default",
                                   "--target", "integrations/" + integ["IntegrationId"])
            self.assertEqual(code, 0, err)
            code, stage, err = cli("create-stage", "--api-id", api_id, "--stage-name", "dev", "--auto-deploy")
            self.assertEqual((code, stage["AutoDeploy"]), (0, True), err)
            code, dep, err = cli("create-deployment", "--api-id", api_id, "--stage-name", "prod",
                                 "--description", "d")
            self.assertEqual((code, dep["Description"]), (0, "d"), err)
            code, got, err = cli("get-deployment", "--api-id", api_id, "--deployment-id", dep["DeploymentId"])
            self.assertEqual(got["DeploymentId"], dep["DeploymentId"])
            code, listed, err = cli("get-apis")
            self.assertEqual([a["Name"] for a in listed["Items"]], ["cli"])
            code, _, err = cli("create-route", "--api-id", api_id, "--route-key", "x", "--target", "integrations/zz")
            self.assertNotEqual(code, 0)
            self.assertIn("Target references an unknown integration", err)
            code, _, err = cli("delete-api", "--api-id", api_id)
            self.assertEqual(code, 0, err)
            code, _, err = cli("get-api", "--api-id", api_id)
            self.assertNotEqual(code, 0)
            self.assertIn("Not found", err)


if __name__ == "__main__":
    unittest.main()
