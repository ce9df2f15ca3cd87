#!/usr/bin/env python3
"""Writes the checked-in seed corpora of the fuzz targets whose inputs are
plain wire bytes: CBOR documents, length-prefixed frames, multiplexer
frames, WebSocket messages and JSON texts. Each seed is a valid input (or a
valid prefix of one), so fuzzing starts from the accepted paths.

Run from the repository root: python3 scripts/fuzz_seeds.py
"""
import os
import shutil
import struct


# --- CBOR, shortest forms as the strict decoder wants them ---------------
def head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    for extra, fmt in ((24, ">B"), (25, ">H"), (26, ">I"), (27, ">Q")):
        if n < 1 << (8 * struct.calcsize(fmt)):
            return bytes([major << 5 | extra]) + struct.pack(fmt, n)
    raise ValueError(n)


def cbor(v):
    if v is None:
        return b"\xf6"
    if v is True:
        return b"\xf5"
    if v is False:
        return b"\xf4"
    if isinstance(v, int):
        return head(0, v) if v >= 0 else head(1, -1 - v)
    if isinstance(v, float):
        # Only values exact in half precision are used below.
        return b"\xf9" + struct.pack(">e", v)
    if isinstance(v, bytes):
        return head(2, len(v)) + v
    if isinstance(v, str):
        b = v.encode()
        return head(3, len(b)) + b
    if isinstance(v, list):
        return head(4, len(v)) + b"".join(cbor(x) for x in v)
    if isinstance(v, dict):
        return head(5, len(v)) + b"".join(cbor(k) + cbor(x) for k, x in v.items())
    raise TypeError(v)


# The record the CBOR fuzz target decodes (integer keys 1..13 and 24).
ITEM = {1: 7, 2: "label", 3: {"read": True, "path": "/var/log"}}
DOC_FULL = {
    1: -1700000000, 2: 3, 3: -5, 4: True, 5: 1.5, 6: "name", 7: b"\x00\x01\x02",
    8: [ITEM, {1: 0, 3: None}], 9: {"a": "1", "b": "2"}, 10: b"maybe",
    11: [1, 2, 300, 70000], 12: 2, 13: {"any": [1, "x"]}, 24: {1: 1},
}
DOC_MIN = {1: 0, 2: 0, 4: False, 5: 0.0, 6: "", 7: b"", 8: [], 10: None, 11: None, 12: 1,
           24: {1: 0}}

# A frame's payload is one CBOR document after a 4-byte big-endian length.
MESSAGE = {1: 1, 2: "hello", 3: b"\xff" * 16}


def frame(doc):
    payload = cbor(doc)
    return struct.pack(">I", len(payload)) + payload


# --- multiplexer frames: version, type, flags, stream id, length ----------
DATA, WINDOW, PING, GOAWAY = range(4)
SYN, ACK, FIN, RST = 1, 2, 4, 8


def ymx(typ, flags, sid, length, payload=b""):
    return struct.pack(">BBHII", 0, typ, flags, sid, length) + payload


def ymx_data(sid, payload, flags=0):
    return ymx(DATA, flags, sid, len(payload), payload)


# Byte 0 of a multiplexer input picks the session's mode (bit 0: client;
# bit 2: two streams of our own are open).
def yamux_seeds():
    # As the server: the peer (a client) opens odd streams.
    server_open = (ymx(WINDOW, SYN, 1, 0) + ymx_data(1, b"hello")
                   + ymx(WINDOW, 0, 1, 4096) + ymx_data(1, b"", FIN))
    return {
        "open_data_fin": b"\x00" + server_open,
        "two_streams_reset": b"\x00" + ymx(WINDOW, SYN, 1, 0) + ymx(WINDOW, SYN, 3, 0)
        + ymx_data(3, b"x" * 100) + ymx(WINDOW, RST, 1, 0),
        "ping_then_goaway": b"\x00" + ymx(PING, SYN, 0, 42) + ymx(PING, ACK, 0, 7)
        + ymx(GOAWAY, 0, 0, 0),
        # As the client with our streams 1 and 3 open: the peer acknowledges
        # them, sends data and closes.
        "ack_our_streams": b"\x05" + ymx(WINDOW, ACK, 1, 0) + ymx(WINDOW, ACK, 3, 65536)
        + ymx_data(1, b"answer", FIN) + ymx(WINDOW, FIN, 3, 0),
        "split_reads": b"\x80" + server_open,
    }


# --- WebSocket messages from the relay (server frames are not masked) -----
def ws(opcode, payload=b"", fin=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        h = bytes([b0, n])
    elif n < 65536:
        h = bytes([b0, 126]) + struct.pack(">H", n)
    else:
        h = bytes([b0, 127]) + struct.pack(">Q", n)
    return h + payload


MARKER = ws(2, b"Quarrix-Paired-v1\n")


# Byte 0 bit 0: the target sends a valid rendezvous marker first.
def wss_seeds():
    return {
        "binary_messages": b"\x01" + ws(2, b"hello") + ws(2, b"x" * 300),
        "fragments_ping_close": b"\x01" + ws(2, b"frag", fin=False) + ws(9, b"p")
        + ws(0, b"ment") + ws(8, struct.pack(">H", 1000)),
        "close_with_reason": b"\x01" + ws(2, b"a") + ws(8, struct.pack(">H", 4001) + b"gone"),
        "marker_in_input": b"\x00" + MARKER + ws(2, b"after"),
        "split_marker": b"\x00" + ws(2, b"Quarrix-", fin=False) + ws(0, b"Paired-v1\n")
        + ws(10, b"pong"),
        "text_refused": b"\x01" + ws(1, b"text"),
        # A 64-bit length whose payload never comes: seeds stay small.
        "large_length": b"\x03" + bytes([0x82, 127]) + struct.pack(">Q", 70000) + b"y" * 8,
    }


JSON_SEEDS = {
    "object": b'{"name":"edge","count":3,"ratio":1.5,"tags":["a","b"],"on":true,"off":null}',
    "nested": b'[{"a":{"b":[1,2,{"c":"\\u003c\\u2028"}]}},-0.5e-3,""]',
    "escapes": b'"\\"\\\\\\/\\b\\f\\n\\r\\t\\ud83d\\ude00"',
    "number": b"12345678901234567890",
    "whitespace": b' \t\n{ "k" : [ ] }\r\n',
}

JSON_DICT = ['"{"', '"}"', '"["', '"]"', '":"', '","', '"true"', '"false"', '"null"',
             '"\\""', '"\\\\u"', '"\\\\ud800"', '"e+"', '"-0."']


AI_ENVELOPE_SEEDS = {
    "devices": b'{"code":"qxai1_x.y","request":{"operation":"devices"}}',
    "exec": b'{"code":"c","request":{"stdin":"aGk=","operation":"exec","instance":"d",'
            b'"argv":["sh","-c","x"],"timeout_seconds":30,"approval_id":"a"}}',
    "upload": b'{"Code":"c","Request":{"Operation":"file.upload","instance":"d","path":"/p",'
              b'"data":"AAEC","overwrite":true}}',
    "write": b'{"code":"c","request":{"operation":"file.write","instance":"d","path":"/p",'
             b'"content":"\u003c\u2028","expected_sha256":"' + b"ab" * 32 + b'"}}',
}

AI_ENDPOINT_SEEDS = {
    "unix": b'{"network":"unix","address":"/tmp/x/access.sock"}',
    "tcp": b'{"network":"tcp","address":"127.0.0.1:8080"}',
    "npipe": b'{"Network":"npipe","Address":"\\\\.\\pipe\\x"}',
}


def write(base, target, seeds):
    d = os.path.join(base, "fuzz_corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main():
    write("internal/codec", "fuzz_codec_unmarshal", {
        "doc_full": cbor(DOC_FULL), "doc_min": cbor(DOC_MIN), "item": cbor(ITEM),
        "raw_array": cbor([1, "two", b"3", [None, True]]),
    })
    write("internal/codec", "fuzz_codec_validate_json", JSON_SEEDS)
    with open("internal/codec/fuzz_corpus/fuzz_codec_validate_json.dict", "w") as f:
        f.write("# JSON tokens\n" + "\n".join(JSON_DICT) + "\n")
    write("internal/protocol", "fuzz_protocol_read_payload", {
        "one_message": frame(MESSAGE),
        "two_messages": frame(MESSAGE) + frame({1: 2, 2: "", 3: b""}),
        "doc": frame(DOC_FULL),
    })
    for target in ("fuzz_yamux_frames", "fuzz_yamux_reader"):
        write("internal/yamux", target, yamux_seeds())
    write("internal/aiauth", "fuzz_aiauth_envelope", AI_ENVELOPE_SEEDS)
    write("internal/aiauth", "fuzz_aiauth_endpoint", AI_ENDPOINT_SEEDS)
    for target in ("fuzz_wss_messages", "fuzz_wss_reader"):
        write("internal/transport/wss", target, wss_seeds())


if __name__ == "__main__":
    main()
