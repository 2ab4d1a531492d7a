// MQTT over WebSocket with the mqtt client library, fed by IoT Publish from
// @aws-sdk/client-iot-data-plane, against a real velk-server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import mqtt from "mqtt";
import { IoTDataPlaneClient, PublishCommand } from "@aws-sdk/client-iot-data-plane";
import { startServer } from "./harness.mjs";

let server;
let iot;

before(async () => {
  server = await startServer("velk-js-mqtt-");
  iot = new IoTDataPlaneClient(server.clientConfig);
});

after(async () => {
  await server?.stop();
});

function connect(options = {}) {
  const url = server.endpoint.replace("http://", "ws://") + "/mqtt";
  return mqtt.connectAsync(url, { reconnectPeriod: 0, protocolVersion: 4, ...options });
}

function nextMessage(client) {
  return new Promise((resolve) => client.once("message", (topic, payload, packet) => resolve({ topic, payload, packet })));
}

test("connect, granted codes, deliveries and unsubscribe", async () => {
  const client = await connect({ clientId: "js-client", username: "u", password: "p" });
  try {
    const granted = await client.subscribeAsync({ "sensors/#": { qos: 1 }, ok: { qos: 0 } });
    assert.deepEqual(
      Object.fromEntries(granted.map((g) => [g.topic, g.qos])),
      { "sensors/#": 1, ok: 0 },
    );
    // QoS 2 is refused with return code 128, which the library reports as
    // a failed subscription; the connection stays up.
    await assert.rejects(client.subscribeAsync({ "alarms/+/x": { qos: 2 } }), /Subscribe error/);

    const got = nextMessage(client);
    await iot.send(new PublishCommand({ topic: "sensors/1/temp", qos: 1, payload: Buffer.from('{"c":21.5}') }));
    const { topic, payload, packet } = await got;
    assert.equal(topic, "sensors/1/temp");
    assert.equal(payload.toString(), '{"c":21.5}');
    assert.equal(packet.qos, 0);
    assert.equal(packet.retain, false);

    await client.unsubscribeAsync("sensors/#");
    const after = nextMessage(client);
    await iot.send(new PublishCommand({ topic: "sensors/1/temp", payload: Buffer.from("dropped") }));
    await iot.send(new PublishCommand({ topic: "ok", payload: Buffer.from("kept") }));
    assert.equal((await after).payload.toString(), "kept");
  } finally {
    await client.endAsync();
  }
});

test("QoS 1 publishes from the client are acknowledged and reach nobody", async () => {
  const listener = await connect({ clientId: "listener" });
  const sender = await connect({ clientId: "sender" });
  try {
    await listener.subscribeAsync("#");
    const packet = await sender.publishAsync("loop/back", "hello", { qos: 1 });
    assert.equal(packet?.cmd ?? "publish", "publish");
    const got = nextMessage(listener);
    await iot.send(new PublishCommand({ topic: "marker", payload: Buffer.from("m") }));
    assert.equal((await got).topic, "marker");
  } finally {
    await sender.endAsync();
    await listener.endAsync();
  }
});

test("IoT Publish refusals", async () => {
  await assert.rejects(iot.send(new PublishCommand({ topic: "a/#", payload: Buffer.from("x") })), (e) => {
    assert.equal(e.name, "InvalidRequestException");
    assert.equal(e.message, "Invalid MQTT topic name");
    return true;
  });
  await assert.rejects(iot.send(new PublishCommand({ topic: "a", retain: true, payload: Buffer.from("x") })), (e) => {
    assert.equal(e.message, "Retained messages are not supported");
    return true;
  });
});
