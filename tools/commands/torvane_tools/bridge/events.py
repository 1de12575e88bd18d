"""The bridge's events: every refusal, stop, timeout, verdict and failure, on standard
error and as JSON on PREFIX/events, which any client can follow."""

import json
import time


def dumps(value) -> str:
    return json.dumps(value, separators=(",", ":"), allow_nan=False)


class Events:
    """Says each event on standard error (through OwnLines, which never holds up the caller)
    and puts it on PREFIX/events. Events go ahead of telemetry, in a queue of their own,
    and are dropped rather than wait: no thread that reports may be held up by the network."""

    def __init__(self, zenoh, session, prefix: str, own_lines):
        self.prefix = prefix
        self.own_lines = own_lines
        self.publisher = session.declare_publisher(f"{prefix}/events", encoding=zenoh.Encoding.APPLICATION_JSON,
                                                   priority=zenoh.Priority.DATA_HIGH)

    def event(self, kind: str, message: str, **details) -> None:
        """A put that fails is said on standard error: it must not end the thread that reports."""
        self.own_lines.say(f"torvane-bridge: {message}")
        try:
            self.publisher.put(dumps({"event": kind, "message": message, **details, "stamp": time.time()}))
        except Exception as error:  # noqa: BLE001 - Zenoh's own errors, and anything else of a put
            self.own_lines.say(f"torvane-bridge: the {kind} event above could not be published on "
                               f"{self.prefix}/events: {error!r}")

    def refuse(self, key: str, reason: str) -> None:
        self.event("refused", f"{key} refused: {reason}", key=key, reason=reason)

    def forward(self, line: str, fields: dict) -> None:
        """One of the library's lines, which is already on the real standard error."""
        self.publisher.put(dumps({"event": "library", "message": line, **fields, "stamp": time.time()}))
