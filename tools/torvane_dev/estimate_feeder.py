"""Encoder estimates on CAN interfaces at a drive's pace (every 10 ms), and each
node's heartbeat (every 100 ms), for canpeer.EstimateFeeder: a process of its own,
so that a test's interpreter never holds them up.

The heartbeat's axis state is the one the node's last SET_AXIS_STATE request on
the interface asked for (IDLE before any), read from the bus as a drive reads it;
a node stuck in closed loop says CLOSED_LOOP_CONTROL whatever it is told, as a
drive that ignores IDLE.

Prints "feeding" once started. Each line on standard input is answered "ok":
  feed IFACE LOOPBACK(0|1) NODE POS VEL   sends NODE's estimates and heartbeat on IFACE from now on
  values IFACE NODE POS VEL               what it sends
  silence IFACE NODE / resume IFACE NODE  stops and starts a node, as a drive would
  stick IFACE NODE                        NODE's heartbeat says CLOSED_LOOP_CONTROL from now on
  unfeed IFACE                            stops everything on IFACE
The end of standard input ends it. A frame the bus refuses is skipped, as a drive's
would be. Its frames carry busrate.DRIVES_PRIORITY, which a queue made faulty for a
test lets past its fault.
"""

import contextlib
import errno
import itertools
import os
import select
import socket
import struct
import sys
import threading
import time

from torvane_dev.busrate import DRIVES_PRIORITY
from torvane_dev.protocol import (
    CAN_EFF_FLAG,
    CAN_FRAME,
    CAN_RTR_FLAG,
    CLOSED_LOOP_CONTROL,
    GET_ENCODER_ESTIMATES,
    HEARTBEAT,
    IDLE,
    SET_AXIS_STATE,
    arb_id,
    node_of,
)

PERIOD_S = 0.01
HEARTBEAT_ROUNDS = 10  # an ODrive's default heartbeat: every 100 ms
# axis error, axis state, procedure result, trajectory done; the library reads the first two
HEARTBEAT_PAYLOAD = struct.Struct("<IBBBx")
EXACT_ID = 0x7FF | CAN_EFF_FLAG | CAN_RTR_FLAG
# A drive keeps its pace whatever the computer beside it does. Under an emulated CPU
# the interpreter of a test or a busy program could hold this process back for more
# than the loop's feedback bound, and the loop would rightly take the drive for a
# silent one: real-time, but below the stop's watcher and the spinners the tests use
# to hold a CPU, so that it never hides what they hold up.
FEEDER_PRIORITY = 5
# What a bus does to a frame now and then, as to a drive's: the frame is lost, the
# socket stays.
PASSING = (errno.ENOBUFS, errno.EAGAIN, errno.ENETDOWN)


def main() -> None:
    lock = threading.Lock()
    targets = {}  # (interface, node) -> [loopback, position, velocity, silent, stuck]
    states = {}  # (interface, node) -> the axis state its last SET_AXIS_STATE asked for
    forgotten = set()  # interfaces unfed since the last round: their sockets are closed
    refilter = set()  # interfaces with nodes newly fed: their listener's filter is set anew
    done = threading.Event()

    def commands():
        for line in sys.stdin:
            word, interface, *rest = line.split()
            with lock:
                if word == "feed":
                    loopback, node, position, velocity = rest
                    targets[interface, int(node)] = [loopback == "1", float(position), float(velocity), False,
                                                     False]
                    states.setdefault((interface, int(node)), IDLE)
                    refilter.add(interface)
                elif word == "values":
                    targets[interface, int(rest[0])][1:3] = [float(rest[1]), float(rest[2])]
                elif word in ("silence", "resume"):
                    targets[interface, int(rest[0])][3] = word == "silence"
                elif word == "stick":
                    targets[interface, int(rest[0])][4] = True
                elif word == "unfeed":
                    for key in [key for key in targets if key[0] == interface]:
                        del targets[key]
                        states.pop(key, None)
                    forgotten.add(interface)
            print("ok", flush=True)
        done.set()

    # Opened and closed by the sending loop only. A socket is bound to an interface's
    # index: one whose interface was deleted (a test's vxcan pair made anew, an adapter
    # unplugged) is closed and opened again by name, as a drive comes back on the bus.
    sockets = {}  # (interface, loopback) -> socket

    def socket_for(interface: str, loopback: bool):
        sock = sockets.get((interface, loopback))
        if sock is None:
            sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
            if not loopback:
                sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_LOOPBACK, 0)
            # What a test made faulty lets the drives' frames past (busrate.faulty_queue_commands);
            # only root may set it, and only root makes queues faulty.
            with contextlib.suppress(PermissionError):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_PRIORITY, DRIVES_PRIORITY)
            try:
                sock.bind((interface,))
            except OSError:
                sock.close()
                return None  # not there now: tried again next round
            sockets[interface, loopback] = sock
        return sock

    def close(key):
        sockets.pop(key).close()

    # One per interface, for the requests the drives act on: SET_AXIS_STATE of the fed
    # nodes. Requests sent on the interface reach it whether the program is on it
    # (vcan) or at the other end of a pair or a wire; the feeder's own frames never do.
    listeners = {}  # interface -> socket

    def listener_for(interface: str):
        sock = listeners.get(interface)
        if sock is None:
            sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
            sock.setblocking(False)
            try:
                sock.bind((interface,))
            except OSError:
                sock.close()
                return None
            listeners[interface] = sock
            refilter.add(interface)
        if interface in refilter:
            nodes = [node for (fed, node) in targets if fed == interface]
            sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FILTER,
                            b"".join(struct.pack("=II", arb_id(node, SET_AXIS_STATE), EXACT_ID) for node in nodes))
            refilter.discard(interface)
        return sock

    def take_requests(interface: str) -> None:
        """Takes every SET_AXIS_STATE the interface received since the last round. Called with the lock held."""
        sock = listener_for(interface)
        while sock is not None and select.select([sock], [], [], 0)[0]:
            try:
                can_id, dlc, data = CAN_FRAME.unpack(sock.recv(CAN_FRAME.size))
            except BlockingIOError:
                return
            except OSError:  # the interface went away: opened again by name next round
                listeners.pop(interface).close()
                return
            key = interface, node_of(can_id)
            requested = struct.unpack_from("<I", data)[0] if dlc >= 4 else None
            # As a drive (and the simulator): a state it cannot enter is refused, and the axis
            # stays where it is. The tests send any int, garbled payloads among them.
            if key in states and requested in (IDLE, CLOSED_LOOP_CONTROL):
                states[key] = requested

    # Only root may ask for it: without it the feeder runs as before, at the mercy of the load.
    with contextlib.suppress(PermissionError):
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(FEEDER_PRIORITY))
    threading.Thread(target=commands, daemon=True).start()
    print("feeding", flush=True)
    due = time.monotonic()
    for round_number in itertools.count():
        if done.is_set():
            break
        with lock:
            for key in [key for key in sockets if key[0] in forgotten]:
                close(key)
            for interface in forgotten & listeners.keys():
                listeners.pop(interface).close()
            forgotten.clear()
            frames = [((interface, loopback),
                       CAN_FRAME.pack(arb_id(node, GET_ENCODER_ESTIMATES), 8, struct.pack("<ff", pos, vel)))
                      for (interface, node), (loopback, pos, vel, silent, _) in targets.items() if not silent]
            if round_number % HEARTBEAT_ROUNDS == 0:
                # Right before the heartbeats, so that they are no older than the bus's news;
                # the listener's queue holds far more requests than a test sends in 100 ms.
                for interface in {interface for interface, _ in targets}:
                    take_requests(interface)
                frames += [((interface, loopback),
                            CAN_FRAME.pack(arb_id(node, HEARTBEAT), 8, HEARTBEAT_PAYLOAD.pack(
                                0, CLOSED_LOOP_CONTROL if stuck else states[interface, node], 0, 0)))
                           for (interface, node), (loopback, _, _, silent, stuck) in targets.items() if not silent]
        for key, frame in frames:
            sock = socket_for(*key)
            if sock is None:
                continue
            try:
                sock.send(frame, socket.MSG_DONTWAIT)
            except OSError as error:
                if error.errno not in PASSING:
                    close(key)
        # on a fixed grid, so that one late round does not push every later one back
        due = max(due + PERIOD_S, time.monotonic() - PERIOD_S)
        done.wait(max(due - time.monotonic(), 0.0))


if __name__ == "__main__":
    main()
