"""A TCP relay on the loopback address between a Zenoh client and a bridge, which a test
cuts and restores: a network that comes and goes, without kernel modules. Two ways to go:
a stall (nothing gets through, as on a radio link that fades: TCP holds the bytes, which
arrive once it is restored) and a reset (every connection closed and new ones refused, as
when a route or an access point goes: the peers see their link end and connect again)."""

import socket
import threading


class Relay:
    def __init__(self, target_port: int):
        self.target = ("127.0.0.1", target_port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.endpoint = f"tcp/127.0.0.1:{self.port}"
        self.state = "open"  # "open", "stalled" or "reset"
        self.changed = threading.Condition()
        self.connections = []
        threading.Thread(target=self._accept, name="relay accept", daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return  # closed
            with self.changed:
                if self.state == "reset":
                    near.close()
                    continue
            try:
                far = socket.create_connection(self.target)
            except OSError:
                near.close()
                continue
            with self.changed:
                self.connections += [near, far]
            for source, sink in ((near, far), (far, near)):
                threading.Thread(target=self._pump, args=(source, sink), name="relay pump", daemon=True).start()

    def _pump(self, source, sink) -> None:
        try:
            while data := source.recv(65536):
                with self.changed:
                    self.changed.wait_for(lambda: self.state != "stalled")
                    if self.state == "reset":
                        break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            end.close()

    def _set(self, state: str) -> None:
        with self.changed:
            self.state = state
            self.changed.notify_all()

    def stall(self) -> None:
        self._set("stalled")

    def reset(self) -> None:
        self._set("reset")
        with self.changed:
            connections, self.connections = self.connections, []
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restore(self) -> None:
        self._set("open")

    def close(self) -> None:
        self.reset()
        self.listener.close()
