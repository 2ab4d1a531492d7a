"""One HTTP/2 request with prior knowledge through the h2 library, for the
tests that need a well-formed client (or one whose fields are sent exactly
as given, malformed ones included)."""
import socket
import sys

try:
    import h2  # noqa: F401
except ImportError:
    # Debian's python3-h2 (scripts/setup), installed for the system's interpreter.
    sys.path.append("/usr/lib/python3/dist-packages")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402


def exchange(port, fields, body=None, answer_fields=None):
    """Sends `fields` exactly as given (pseudo-headers included, names
    lower-case, not checked by the client) and `body`, on stream 1: its
    status, or "reset" when the stream was reset, and the answer's body.
    The answer's header fields, as sent, are added to `answer_fields` when
    it is a list."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8", validate_outbound_headers=False,
                                       normalize_outbound_headers=False)
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    conn.send_headers(1, fields, end_stream=body is None)
    if body is not None:
        conn.send_data(1, body, end_stream=True)
    sock.sendall(conn.data_to_send())
    status, data, ended = None, b"", False
    try:
        while not ended:
            chunk = sock.recv(65536)
            if not chunk:
                break
            for e in conn.receive_data(chunk):
                if isinstance(e, h2.events.ResponseReceived):
                    status = int(dict(e.headers)[":status"])
                    if answer_fields is not None:
                        answer_fields.extend(e.headers)
                elif isinstance(e, h2.events.DataReceived):
                    data += e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, h2.events.StreamReset):
                    status, ended = status or "reset", True
                elif isinstance(e, h2.events.StreamEnded):
                    ended = True
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    return status, data
