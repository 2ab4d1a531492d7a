// Starts the velk-server named by VELK_SERVER on a free local port for one
// test file and stops it afterwards. The server runs ephemeral, in a fresh
// temporary working directory that is removed when it stops.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitHealthy(proc, endpoint) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`velk-server exited with ${proc.exitCode}`);
    try {
      const r = await fetch(`${endpoint}/velk-api/health`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("velk-server did not answer in time");
}

// What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
// when they find a fault. A sanitized server writes it to its own output,
// where nothing else would notice it.
const SANITIZER_REPORT = /==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|^\S+:\d+:\d+: runtime error: /m;

// Resolves once the server answers its health check, to
// { endpoint, clientConfig, stop }: clientConfig is what every SDK v3 client
// here is built from (add service options such as forcePathStyle on top);
// stop() interrupts the server, waits for it to exit and removes its directory;
// it fails when the server's output holds a sanitizer report.
export async function startServer(dirPrefix = "velk-js-") {
  const server = process.env.VELK_SERVER;
  if (!server) throw new Error("VELK_SERVER must name the velk-server binary");
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), dirPrefix));
  const proc = spawn(server, ["--host", "127.0.0.1", "--port", String(port), "--ephemeral"], {
    cwd: dir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const closed = new Promise((r) => proc.once("close", r));
  for (const stream of [proc.stdout, proc.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      output += chunk;
    });
  }
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGINT");
    // "close" comes once the process has exited and its output is all read.
    await closed;
    rmSync(dir, { recursive: true, force: true });
    if (SANITIZER_REPORT.test(output)) throw new Error(`velk-server reported a fault:\n${output}`);
  };
  const endpoint = `http://127.0.0.1:${port}`;
  try {
    await waitHealthy(proc, endpoint);
  } catch (e) {
    // after() never sees a server that failed to come up: stop it here.
    await stop();
    throw e;
  }
  const clientConfig = {
    endpoint,
    region: "us-east-1",
    credentials: { accessKeyId: "test", secretAccessKey: "test" },
    maxAttempts: 1,
  };
  return { endpoint, clientConfig, stop };
}
