// A WebSocket API built with @aws-sdk/client-apigatewayv2, a client on its
// stage (the ws package) and a push to it with
// @aws-sdk/client-apigatewaymanagementapi, as a new user would write them.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ApiGatewayV2Client,
  CreateApiCommand,
  CreateDeploymentCommand,
  CreateStageCommand,
  GetApisCommand,
  GetStageCommand,
  DeleteApiCommand,
  GetApiCommand,
} from "@aws-sdk/client-apigatewayv2";
import {
  ApiGatewayManagementApiClient,
  PostToConnectionCommand,
  GoneException,
} from "@aws-sdk/client-apigatewaymanagementapi";
import WebSocket from "ws";
import { startServer } from "./harness.mjs";

let server;
let apis;

before(async () => {
  server = await startServer("velk-js-apigw-");
  apis = new ApiGatewayV2Client(server.clientConfig);
});

after(async () => {
  apis?.destroy();
  await server?.stop();
});

// Opens a client on the stage and resolves with it and its first message.
function connect(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const messages = [];
    let waiting = null;
    ws.on("message", (data, isBinary) => {
      const m = { data: Buffer.from(data), isBinary };
      if (waiting) {
        const w = waiting;
        waiting = null;
        w(m);
      } else messages.push(m);
    });
    ws.next = () => (messages.length ? Promise.resolve(messages.shift()) : new Promise((r) => (waiting = r)));
    ws.once("open", async () => resolve({ ws, ready: JSON.parse((await ws.next()).data.toString()) }));
    ws.once("unexpected-response", (_req, res) => reject(new Error(`handshake answered ${res.statusCode}`)));
    ws.once("error", reject);
  });
}

test("an API, a stage and a post to a live connection", async () => {
  const api = await apis.send(
    new CreateApiCommand({ Name: "js", ProtocolType: "WEBSOCKET", RouteSelectionExpression: "$request.body.action" }),
  );
  assert.match(api.ApiId, /^[0-9a-f]{10}$/);
  assert.equal(api.ApiEndpoint, server.endpoint);
  const deployment = await apis.send(new CreateDeploymentCommand({ ApiId: api.ApiId, StageName: "dev", Description: "d" }));
  assert.match(deployment.DeploymentId, /^[0-9a-f]{10}$/);
  assert.equal(deployment.Description, "d");
  const stage = await apis.send(new GetStageCommand({ ApiId: api.ApiId, StageName: "dev" }));
  assert.equal(stage.DeploymentId, deployment.DeploymentId);
  assert.equal(stage.AutoDeploy, false);
  await apis.send(new CreateStageCommand({ ApiId: api.ApiId, StageName: "auto", AutoDeploy: true }));
  const listed = await apis.send(new GetApisCommand({}));
  assert.deepEqual(listed.Items.map((a) => a.Name), ["js"]);

  const { ws, ready } = await connect(`${server.endpoint.replace("http", "ws")}/${api.ApiId}/dev`);
  assert.equal(ready.type, "ready");
  assert.match(ready.connectionId, /^[0-9a-f-]{36}$/);

  const push = new ApiGatewayManagementApiClient({ ...server.clientConfig, endpoint: `${server.endpoint}/${api.ApiId}/dev` });
  await push.send(new PostToConnectionCommand({ ConnectionId: ready.connectionId, Data: Buffer.from("hello") }));
  const got = await ws.next();
  assert.equal(got.data.toString(), "hello");
  assert.equal(got.isBinary, false);
  await push.send(new PostToConnectionCommand({ ConnectionId: ready.connectionId, Data: Uint8Array.from([0xff, 0]) }));
  const bin = await ws.next();
  assert.deepEqual([...bin.data], [0xff, 0]);
  assert.equal(bin.isBinary, true);

  // Another stage of the same API does not reach the connection.
  const other = new ApiGatewayManagementApiClient({ ...server.clientConfig, endpoint: `${server.endpoint}/${api.ApiId}/auto` });
  await assert.rejects(
    other.send(new PostToConnectionCommand({ ConnectionId: ready.connectionId, Data: Buffer.from("x") })),
    (e) => e instanceof GoneException || e.name === "GoneException",
  );
  ws.close();
  push.destroy();
  other.destroy();

  await apis.send(new DeleteApiCommand({ ApiId: api.ApiId }));
  await assert.rejects(apis.send(new GetApiCommand({ ApiId: api.ApiId })), (e) => e.$metadata.httpStatusCode === 404);
});
