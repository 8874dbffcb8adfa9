"""Sends the largest list reports a client may send (just under the 4 MiB message limit, lists of
empty entries), several at once, as a hostile agent would; then one small report, which must still
be answered. Prints one line per call: the method and the answer.

usage: hostile_flood.py HOST:PORT CA CERT KEY AT_ONCE ROUNDS
"""
import sys
import threading
import time

START = time.monotonic()

import grpc

LIMIT = 4 * 1024 * 1024


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def empty_list(field, budget):
    """sysNo "flood", then as many empty entries of the repeated field `field` as fit."""
    head = b"\x0a\x05flood"
    entry = varint(field << 3 | 2) + b"\x00"
    return head + entry * ((budget - len(head)) // len(entry))


# Method, payload: disks (field 2), networks (field 2), alarm items (field 5).
REPORTS = [
    ("/service.MonitorService/AddDiskCurrentMonitor", empty_list(2, LIMIT - 64)),
    ("/service.MonitorService/AddNetworkCurrentMonitor", empty_list(2, LIMIT - 64)),
    ("/service.MonitorService/AddAlarmInfoMonitor", empty_list(5, LIMIT - 64)),
]


def main():
    target, ca, cert, key, at_once, rounds = sys.argv[1:]
    files = [open(path, "rb").read() for path in (ca, key, cert)]
    credentials = grpc.ssl_channel_credentials(*files)
    options = [("grpc.max_send_message_length", LIMIT), ("grpc.ssl_target_name_override", "localhost")]
    lock = threading.Lock()

    def send(method, payload):
        with grpc.secure_channel(target, credentials, options) as channel:
            try:
                reply = channel.unary_unary(method)(payload, timeout=600)
                answer = "ok" if reply == b"\x12\x02ok" else "reply " + reply.hex()
            except grpc.RpcError as error:
                answer = error.code().name + " " + error.details()
        with lock:
            print(method.rsplit("/", 1)[1], len(payload), answer, flush=True)
            sys.stderr.write("%.1f s %s\n" % (time.monotonic() - START, answer[:40]))

    for _ in range(int(rounds)):
        threads = [
            threading.Thread(target=send, args=REPORTS[i % len(REPORTS)]) for i in range(int(at_once))
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    # sysNo "after", cpuTotalPercent 1.0
    send("/service.MonitorService/AddBasisCurrentMonitor", b"\x0a\x05after\x11" + bytes(6) + b"\xf0\x3f")


if __name__ == "__main__":
    main()
