"""A headless Firefox for page tests, driven over WebDriver BiDi (which
Firefox speaks natively) with the WebSocket client of browser.py: no package
beyond the standard library.

Firefox runs on a fresh profile whose prefs keep it off the network (no
updates, telemetry, remote settings or safe browsing: the machine may have
no network at all) and save downloads to a directory of the test's, in a
process group of its own, stopped by that group. Waits are on events of the
browser or on conditions in the page, bounded by a generous overall
timeout; nothing sleeps to synchronise."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading

from browser import TIMEOUT, Session, condition_promise, stop_group

FIREFOX = shutil.which("firefox-esr") or shutil.which("firefox")

PREFS = {
    "app.update.enabled": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "browser.newtabpage.enabled": False,
    "browser.newtab.preload": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.search.update": False,
    "browser.topsites.contile.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "services.settings.server": "http://127.0.0.1:9/",
    "messaging-system.rsexperimentloader.enabled": False,
    "dom.disable_open_during_load": False,
    # Downloads go to the profile's directory without a prompt.
    "browser.download.folderList": 2,
    "browser.download.useDownloadDir": True,
    "browser.download.always_ask_before_handling_new_types": False,
    "browser.download.start_downloads_in_tmp_dir": False,
    "browser.download.panel.shown": True,
}


class Firefox(Session):
    """One headless Firefox and its BiDi session (whose commands and events
    are framed as DevTools' are). `context` is its first tab."""

    def __init__(self, output_dir):
        self.output_dir = output_dir
        os.makedirs(output_dir, exist_ok=True)
        self.profile = tempfile.TemporaryDirectory(prefix="velk-firefox-")
        self.downloads = os.path.join(self.profile.name, "downloads")
        os.makedirs(self.downloads)
        prefs = dict(PREFS, **{"browser.download.dir": self.downloads})
        with open(os.path.join(self.profile.name, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        args = [FIREFOX, "--headless", "--no-remote", "--remote-debugging-port=0", "--profile", self.profile.name,
                "about:blank"]
        env = dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_AUTO_SAFE_MODE="1")
        self.log = open(os.path.join(output_dir, "firefox.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self.ws = None
        url = None
        for line in self.proc.stderr:
            self.log.write(line)
            m = re.search(rb"WebDriver BiDi listening on (ws://127\.0\.0\.1:\d+)", line)
            if m:
                url = m.group(1).decode() + "/session"
                break
        if url is None:
            self.stop()
            raise RuntimeError("Firefox did not start its WebDriver BiDi endpoint")
        threading.Thread(target=self._drain, daemon=True).start()
        Session.__init__(self, url)
        self.call("session.new", capabilities={})
        self.call("session.subscribe", events=["browsingContext"])
        self.context = self.call("browsingContext.getTree", maxDepth=0)["contexts"][0]["context"]

    def _drain(self):
        for line in self.proc.stderr:
            self.log.write(line)

    def wait_event(self, method, since, match=lambda params: True):
        """The parameters of the first event `method` after event number
        `since` that `match` accepts."""
        return self.wait_until(lambda events: next(
            (e["params"] for e in events[since:] if e["method"] == method and match(e["params"])), None))

    def evaluate(self, expression, context=None, sandbox=None, activation=False):
        """The value of `expression` (awaited), which must be one JSON can
        carry: it is sent back as JSON text. `sandbox` names a realm of the
        test's own beside the page's, which runs even where the page's
        policy lets no script run; `activation` lends the call a user's
        gesture (a popup opens)."""
        target = {"context": context or self.context}
        if sandbox:
            target["sandbox"] = sandbox
        result = self.call("script.evaluate", expression=f"(async () => JSON.stringify(await ({expression})))()",
                           target=target, awaitPromise=True, resultOwnership="none", userActivation=activation)
        if result.get("type") != "success":
            raise RuntimeError(f"{expression}: {result.get('exceptionDetails')}")
        value = result["result"]
        return json.loads(value["value"]) if value.get("type") == "string" else None

    def navigate(self, url, context=None):
        """A navigation as of a typed address, done once the document has
        loaded."""
        self.call("browsingContext.navigate", context=context or self.context, url=url, wait="complete")

    def new_tab(self):
        return self.call("browsingContext.create", type="tab")["context"]

    def close_tab(self, context):
        self.call("browsingContext.close", context=context)

    def children(self, context):
        """The contexts of the frames of `context`'s document."""
        tree = self.call("browsingContext.getTree", root=context, maxDepth=1)["contexts"][0]
        return tree.get("children") or []

    def wait_for(self, condition, context=None, sandbox=None):
        """Resolves once the JavaScript expression `condition` is truthy in
        the document; fails after the overall timeout."""
        return self.evaluate(condition_promise(condition, TIMEOUT * 1000), context, sandbox)

    def stop(self):
        if self.ws:
            try:
                self.call("browser.close")
            except (OSError, ConnectionError, RuntimeError, ValueError):
                pass
            self.ws.close()
        stop_group(self.proc)
        self.log.close()
        self.profile.cleanup()
