"""A stand-in of Debian 12's python3-boto3, and a watch on every call that
would leave the machine, for the README's recipes.

Debian 12's python3-boto3 1.26.27 runs on python3-botocore 1.29.27, which
predates AWS_ENDPOINT_URL: a client made without `endpoint_url=` resolves to
AWS's own host (`https://sqs.us-east-1.amazonaws.com`), and it sends SQS's
query protocol. The stand-in does what matters of that and no more: it
reports those versions, resolves a client's endpoint the same way (the
argument, else AWS's host for the region, never the variable), sends each
call as a query-protocol form (Action=...), signed for the service's
credential scope, through the proxies the environment names as botocore
does (HTTPS_PROXY, HTTP_PROXY, NO_PROXY), and raises what botocore raises:
ClientError with the code and message of an error answer,
EndpointConnectionError when it reaches nothing. It is not Debian's package
(which imports only beside ten more of Debian's), so the versions and this
behaviour are all a test may read from it.

`Watch` is where a call leaving the machine shows: a local listener that
the environment names as the HTTP and HTTPS proxy, recording the first line
of whatever reaches it (`CONNECT sqs.us-east-1.amazonaws.com:443 ...`) and
refusing it, and a sitecustomize beside the stand-in that, in every Python
process importing it, refuses and records any connection to an address
that is not this machine's and any look-up of a name that is not, so that a
client that bypasses the proxy is caught too.
"""
import os
import socket
import threading

BOTO3_VERSION = "1.26.27"
BOTOCORE_VERSION = "1.29.27"

BOTO3 = f'''\
import botocore
import botocore.client

__version__ = {BOTO3_VERSION!r}


def client(service_name, region_name=None, endpoint_url=None, aws_access_key_id=None, aws_secret_access_key=None,
           **_):
    return botocore.client.Client(service_name, region_name, endpoint_url, aws_access_key_id, aws_secret_access_key)
'''

BOTOCORE = f"__version__ = {BOTOCORE_VERSION!r}\n"

EXCEPTIONS = '''\
class BotoCoreError(Exception):
    pass


class EndpointConnectionError(BotoCoreError):
    def __init__(self, endpoint_url):
        super().__init__(f'Could not connect to the endpoint URL: "{endpoint_url}"')


class NoRegionError(BotoCoreError):
    def __init__(self):
        super().__init__("You must specify a region.")


class ClientError(Exception):
    def __init__(self, response, operation_name):
        self.response = response
        error = response["Error"]
        super().__init__(f"An error occurred ({error['Code']}) when calling the {operation_name} operation: "
                         f"{error['Message']}")
'''

CLIENT = '''\
import datetime
import html
import json
import os
import re
import urllib.error
import urllib.parse
import urllib.request

from botocore.exceptions import ClientError, EndpointConnectionError, NoRegionError

# Signing names that differ from the client's name.
SIGNING_NAMES = {"apigatewayv2": "apigateway"}


def _camel(name):
    return "".join(part.capitalize() for part in name.split("_"))


class Client:
    def __init__(self, service, region, endpoint_url, key, secret):
        self._service = service
        self._region = region or os.environ.get("AWS_DEFAULT_REGION")
        if not self._region:
            raise NoRegionError()
        self._key = key or os.environ.get("AWS_ACCESS_KEY_ID", "")
        # AWS_ENDPOINT_URL is not read: the argument, else AWS's own host.
        self._endpoint = endpoint_url or f"https://{service}.{self._region}.amazonaws.com"

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda **params: self._call(_camel(name), params)

    def _call(self, operation, params):
        form = {"Action": operation, "Version": "2012-11-05"}
        form.update({k: str(v) for k, v in params.items() if not isinstance(v, (dict, list))})
        now = datetime.datetime.now(datetime.timezone.utc)
        scope = f"{self._key}/{now:%Y%m%d}/{self._region}/{SIGNING_NAMES.get(self._service, self._service)}/aws4_request"
        url = self._endpoint.rstrip("/") + "/"
        request = urllib.request.Request(url, data=urllib.parse.urlencode(form).encode(), method="POST", headers={
            "Content-Type": "application/x-www-form-urlencoded; charset=utf-8",
            "X-Amz-Date": f"{now:%Y%m%dT%H%M%SZ}",
            "Authorization": f"AWS4-HMAC-SHA256 Credential={scope}, SignedHeaders=host;x-amz-date, Signature=" + "0" * 64,
        })
        # urllib's opener takes its proxies from the environment, and skips
        # them for NO_PROXY's hosts, as botocore does.
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return {"ResponseMetadata": {"HTTPStatusCode": answer.status}}
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode("utf-8", "replace")
        except OSError:
            raise EndpointConnectionError(url) from None
        code = re.search(r"<Code>(.*?)</Code>", body)
        message = re.search(r"<Message>(.*?)</Message>", body, re.S)
        if not code:
            try:
                document = json.loads(body)
                code, message = document.get("__type", ""), document.get("message", document.get("Message", ""))
            except ValueError:
                code, message = str(status), body
        else:
            code, message = html.unescape(code.group(1)), html.unescape(message.group(1)) if message else ""
        raise ClientError({"Error": {"Code": code, "Message": message},
                           "ResponseMetadata": {"HTTPStatusCode": status}}, operation)
'''

# Loaded by every Python process that has the stand-in on its path.
SITECUSTOMIZE = '''\
import ipaddress
import os
import socket

_LOG = os.environ.get("VELK_TEST_LEFT_LOG")


def _local(host):
    if host in (None, "", "localhost") or str(host).endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(str(host).split("%")[0]).is_loopback
    except ValueError:
        return False


def _refuse(what):
    if _LOG:
        with open(_LOG, "a") as f:
            f.write(what + "\\n")
    raise OSError(f"refused by the test: {what} would leave this machine")


_getaddrinfo = socket.getaddrinfo


def getaddrinfo(host, *args, **kwargs):
    if isinstance(host, bytes):
        host = host.decode()
    if not _local(host):
        _refuse(f"look-up of {host}")
    return _getaddrinfo(host, *args, **kwargs)


class _Socket(socket.socket):
    def connect(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not _local(address[0]):
            _refuse(f"connection to {address[0]}:{address[1]}")
        return super().connect(address)

    def connect_ex(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not _local(address[0]):
            _refuse(f"connection to {address[0]}:{address[1]}")
        return super().connect_ex(address)


socket.getaddrinfo = getaddrinfo
socket.socket = _Socket
'''


def write_stand_in(folder):
    """The stand-in's packages and the sitecustomize that watches, each in a
    folder of its own under `folder` (the watch alone serves any client):
    (packages, guard), for PYTHONPATH."""
    packages, guard = os.path.join(folder, "packages"), os.path.join(folder, "guard")
    files = {(packages, "boto3/__init__.py"): BOTO3, (packages, "botocore/__init__.py"): BOTOCORE,
             (packages, "botocore/exceptions.py"): EXCEPTIONS, (packages, "botocore/client.py"): CLIENT,
             (guard, "sitecustomize.py"): SITECUSTOMIZE}
    for (base, name), text in files.items():
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return packages, guard


class Watch:
    """The proxy every client is pointed at, and the log of the stand-in's
    sitecustomize: what would have left the machine."""

    def __init__(self, folder):
        self.log = os.path.join(folder, "left.log")
        self.proxied = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with conn:
                head = b""
                conn.settimeout(60)
                try:
                    while b"\r\n" not in head and (chunk := conn.recv(4096)):
                        head += chunk
                    self.proxied.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    self.proxied.append(head.decode("latin-1") or "a connection")

    def env(self, *path):
        """Proxy variables for a process (both spellings: botocore and curl
        read either), this machine left out as NO_PROXY, and `path` (the
        guard, and the stand-in's packages) as its PYTHONPATH."""
        proxy = f"http://127.0.0.1:{self.port}"
        env = {name: proxy for name in ("HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy")}
        env.update(NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost", VELK_TEST_LEFT_LOG=self.log,
                   PYTHONPATH=os.pathsep.join(path))
        return env

    def forget(self):
        """Starts over: what was recorded so far is dropped."""
        self.proxied.clear()
        if os.path.exists(self.log):
            os.remove(self.log)

    def left(self):
        """Everything that would have left: the proxied requests' first
        lines, then what sitecustomize refused."""
        refused = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                refused = f.read().splitlines()
        return self.proxied + refused

    def close(self):
        # shutdown wakes the accept the thread waits in; close alone may not.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(60)
