// Starts the velk-server named by VELK_SERVER on a port the system chooses
// (--port 0, read from its listening line, so no other process can take it
// between choosing and binding) for one test file and stops it afterwards.
// The server runs ephemeral, in a fresh temporary working directory that is
// removed when it stops.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const LISTENING = /velk listening on http:\/\/(\S+):(\d+) /;

// What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
// when they find a fault. A sanitized server writes it to its own output,
// where nothing else would notice it.
const SANITIZER_REPORT = /==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|^\S+:\d+:\d+: runtime error: /m;

// Resolves once the server has printed its listening line, to
// { endpoint, clientConfig, stop }: clientConfig is what every SDK v3 client
// here is built from (add service options such as forcePathStyle on top);
// stop() interrupts the server, waits for it to exit and removes its directory;
// it fails when the server's output holds a sanitizer report. `extraArgs`
// go on the server's command line after its own.
export async function startServer(dirPrefix = "velk-js-", extraArgs = []) {
  const server = process.env.VELK_SERVER;
  if (!server) throw new Error("VELK_SERVER must name the velk-server binary");
  const dir = mkdtempSync(join(tmpdir(), dirPrefix));
  const proc = spawn(server, ["--host", "127.0.0.1", "--port", "0", "--ephemeral", ...extraArgs], {
    cwd: dir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  let announced;
  const listening = new Promise((resolve, reject) => {
    announced = { resolve, reject };
  });
  const closed = new Promise((r) => proc.once("close", r));
  closed.then(() => announced.reject(new Error(`velk-server exited with ${proc.exitCode}:\n${output}`)));
  for (const stream of [proc.stdout, proc.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      output += chunk;
      const m = LISTENING.exec(output);
      if (m) announced.resolve(Number(m[2]));
    });
  }
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGINT");
    // "close" comes once the process has exited and its output is all read.
    await closed;
    rmSync(dir, { recursive: true, force: true });
    if (SANITIZER_REPORT.test(output)) throw new Error(`velk-server reported a fault:\n${output}`);
  };
  let endpoint;
  try {
    const timer = setTimeout(() => announced.reject(new Error("velk-server printed no listening line in time")), 60000);
    const port = await listening;
    clearTimeout(timer);
    endpoint = `http://127.0.0.1:${port}`;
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
