"""A page in headless Chromium connects to a WebSocket API stage, gets its
ready message, sends a message and shows the route response, as a web
developer's page would: served from a local web server on another loopback
port, so its Origin is that server's. Skipped where Chromium is not
installed."""
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# "echo" answers the route and body it got; "report" keeps the page's last
# message in a file, which the test waits for.
SCRIPT = r'''
velk.lambda.function_("echo", {handler = function(event) return {route = event.requestContext.routeKey, body = event.body} end})
velk.lambda.function_("report", {executor = {command = {"python3", "-c",
    "import json, os, sys; e = json.load(sys.stdin); p = sys.argv[1]; open(p + '.tmp', 'w').write(e['body']); "
    .. "os.replace(p + '.tmp', p); print('null')", velk.vars.report}}})
'''

PAGE = """<!doctype html>
<title>velk</title>
<pre id="out">waiting</pre>
<script>
const got = [];
const ws = new WebSocket("ws://127.0.0.1:%(port)d/%(api)s/dev");
ws.onmessage = (e) => {
  got.push(JSON.parse(e.data));
  if (got.length === 1) ws.send(JSON.stringify({action: "join", who: "browser"}));
  else ws.send(JSON.stringify({action: "report", got: got}));
};
</script>
"""


class QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(CHROMIUM, "needs chromium")
class BrowserPage(unittest.TestCase):
    def test_page_talks_to_a_stage(self):
        with tempfile.TemporaryDirectory(prefix="velk-browser-") as d:
            setup = os.path.join(d, "setup.lua")
            with open(setup, "w") as f:
                f.write(SCRIPT)
            report = os.path.join(d, "report.json")
            with Server("--setup", setup, "--set", "report=" + report) as server:
                api = server.client("apigatewayv2")
                api_id = api.create_api(Name="page", ProtocolType="WEBSOCKET",
                                        RouteSelectionExpression="$request.body.action")["ApiId"]
                integ = api.create_integration(ApiId=api_id, IntegrationType="AWS_PROXY",
                                               IntegrationUri="functions/echo/invocations")["IntegrationId"]
                route = api.create_route(ApiId=api_id, RouteKey="join", Target="integrations/" + integ)
                reporter = api.create_integration(ApiId=api_id, IntegrationType="AWS_PROXY",
                                                  IntegrationUri="functions/report/invocations")["IntegrationId"]
                api.create_route(ApiId=api_id, RouteKey="report", Target="integrations/" + reporter)
                api.create_route_response(ApiId=api_id, RouteId=route["RouteId"], RouteResponseKey="$default")
                api.create_stage(ApiId=api_id, StageName="dev", AutoDeploy=True)
                site = os.path.join(d, "site")
                os.mkdir(site)
                with open(os.path.join(site, "page.html"), "w") as f:
                    f.write(PAGE % {"port": server.port, "api": api_id})
                web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFiles, directory=site))
                threading.Thread(target=web.serve_forever, daemon=True).start()
                self.addCleanup(web.server_close)
                self.addCleanup(web.shutdown)
                page_url = f"http://127.0.0.1:{web.server_address[1]}/page.html"
                # The page reports what it got through its own route; the
                # browser is ended once the report is in.
                browser = subprocess.Popen(
                    [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + os.path.join(d, "p"),
                     page_url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    deadline = time.monotonic() + 120
                    while not os.path.exists(report):
                        self.assertIsNone(browser.poll(), "chromium ended before the page reported")
                        self.assertLess(time.monotonic(), deadline, "the page never reported")
                        time.sleep(0.05)
                finally:
                    # Chromium's helper processes share its process group.
                    os.killpg(browser.pid, signal.SIGKILL)
                    browser.wait()
                with open(report) as f:
                    got = json.load(f)["got"]
                self.assertEqual(got[0]["type"], "ready")
                self.assertEqual(got[1]["route"], "join")
                self.assertEqual(json.loads(got[1]["body"]), {"action": "join", "who": "browser"})


if __name__ == "__main__":
    unittest.main()
