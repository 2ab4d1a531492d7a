"""HTTP/2 frames and HPACK header blocks written byte for byte, for the
hostile clients of the tests and the benchmarks: what a library would not
send (a block that names one table entry over and over, a string longer
than a decoder takes)."""

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload


def hpack_int(n, prefix, first=0):
    if n < (1 << prefix) - 1:
        return bytes([first | n])
    out = [first | ((1 << prefix) - 1)]
    n -= (1 << prefix) - 1
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    return bytes(out + [n])


def plain_string(data):
    return hpack_int(len(data), 7) + data


def plain_field(name, value, kind=0x00):
    """A literal field with a name of its own, neither string Huffman-coded:
    without indexing (0x00) or with incremental indexing (0x40)."""
    return bytes([kind]) + plain_string(name) + plain_string(value)


def health_block(port):
    """GET /velk-api/health from static-table names only: the connection's
    HPACK table is left as it was."""
    return (b"\x82\x86" + b"\x04" + plain_string(b"/velk-api/health") +
            b"\x01" + plain_string(f"127.0.0.1:{port}".encode()))


def header_block_frames(sid, block, end_stream=True):
    """`block` as a HEADERS frame and as many CONTINUATIONs as it needs."""
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        flags = (0x4 if i == len(pieces) - 1 else 0) | (0x1 if i == 0 and end_stream else 0)
        out += frame(0x1 if i == 0 else 0x9, flags, sid, piece)
    return out


# A 4,000-byte entry for the connection's HPACK table (3 + 3,965 + 32), and
# a block of nine frames (147 KB) that names it about 147,000 times: 588 MB
# of header list. The entry is the newest in the table, index 62.
TABLE_ENTRY = plain_field(b"x-b", b"v" * 3965, kind=0x40)


def bomb_block(port):
    base = health_block(port)
    return base + bytes([0x80 | 62]) * (9 * 16384 - len(base))
