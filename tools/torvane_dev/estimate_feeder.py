"""Encoder estimates on CAN interfaces at a drive's pace (every 10 ms), for
canpeer.EstimateFeeder: a process of its own, so that a test's interpreter never
holds them up.

Prints "feeding" once started. Each line on standard input is answered "ok":
  feed IFACE LOOPBACK(0|1) NODE POS VEL   sends NODE's estimates on IFACE from now on
  values IFACE NODE POS VEL               what it sends
  silence IFACE NODE / resume IFACE NODE  stops and starts a node, as a drive would
  unfeed IFACE                            stops everything on IFACE
The end of standard input ends it. A frame the bus refuses is skipped, as a drive's
would be.
"""

import contextlib
import socket
import struct
import sys
import threading
import time

from torvane_dev.protocol import CAN_FRAME, GET_ENCODER_ESTIMATES, arb_id

PERIOD_S = 0.01


def main() -> None:
    lock = threading.Lock()
    targets = {}  # (interface, node) -> [socket, position, velocity, silent]
    sockets = {}  # (interface, loopback) -> socket
    done = threading.Event()

    def socket_for(interface: str, loopback: str) -> socket.socket:
        if (interface, loopback) not in sockets:
            sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
            if loopback == "0":
                sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_LOOPBACK, 0)
            sock.bind((interface,))
            sockets[interface, loopback] = sock
        return sockets[interface, loopback]

    def commands():
        for line in sys.stdin:
            word, interface, *rest = line.split()
            with lock:
                if word == "feed":
                    loopback, node, position, velocity = rest
                    targets[interface, int(node)] = [socket_for(interface, loopback), float(position),
                                                     float(velocity), False]
                elif word == "values":
                    targets[interface, int(rest[0])][1:3] = [float(rest[1]), float(rest[2])]
                elif word in ("silence", "resume"):
                    targets[interface, int(rest[0])][3] = word == "silence"
                elif word == "unfeed":
                    for key in [key for key in targets if key[0] == interface]:
                        del targets[key]
            print("ok", flush=True)
        done.set()

    threading.Thread(target=commands, daemon=True).start()
    print("feeding", flush=True)
    due = time.monotonic()
    while not done.is_set():
        with lock:
            frames = [(sock, CAN_FRAME.pack(arb_id(node, GET_ENCODER_ESTIMATES), 8, struct.pack("<ff", pos, vel)))
                      for (_, node), (sock, pos, vel, silent) in targets.items() if not silent]
        for sock, frame in frames:
            with contextlib.suppress(OSError):
                sock.send(frame, socket.MSG_DONTWAIT)
        # on a fixed grid, so that one late round does not push every later one back
        due = max(due + PERIOD_S, time.monotonic() - PERIOD_S)
        done.wait(max(due - time.monotonic(), 0.0))


if __name__ == "__main__":
    main()
