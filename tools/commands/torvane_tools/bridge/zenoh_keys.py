"""The bridge's own Zenoh keys, JSON under PREFIX: commands, state requests and stops in,
the commanding clients' liveliness tokens, the bridge's own token. Each request is
checked whole here and handed to the deadman, which decides."""

from torvane_tools.bridge.inputs import (
    MAX_PAYLOAD_BYTES,
    Refused,
    node_of_key,
    parse_command,
    parse_state,
)


class ZenohKeys:
    def __init__(self, zenoh, session, prefix: str, motors: list, deadman, events, failures):
        self.zenoh = zenoh
        self.prefix = prefix
        self.motors = motors
        self.deadman = deadman
        self.events = events
        # One subscriber for every input: Zenoh delivers the samples of one subscriber in the
        # order they were put, but those of several subscribers on threads of their own, so a
        # command put before a stop could otherwise be taken after it.
        self.subscribers = [
            session.declare_subscriber(f"{prefix}/**", failures.guarded("Zenoh's delivery of input", self.on_input),
                                       allowed_origin=zenoh.Locality.REMOTE),
            session.liveliness().declare_subscriber(
                f"{prefix}/clients/*", failures.guarded("Zenoh's delivery of liveliness", self.on_client),
                history=True),
        ]
        self.token = session.liveliness().declare_token(f"{prefix}/alive")

    def token_name(self, client) -> str:
        return f"{self.prefix}/clients/{client}"

    def on_input(self, sample) -> None:
        key = str(sample.key_expr)
        rest = key[len(self.prefix) + 1:]
        if rest != "command" and rest != "stop" and not (rest.endswith("/state") and rest.count("/") == 1):
            return  # anything else under the prefix (another program's keys) is not the bridge's input
        size = len(sample.payload)
        if size > MAX_PAYLOAD_BYTES and rest != "stop":
            self.events.refuse(key, f"{size} bytes: the bridge reads at most {MAX_PAYLOAD_BYTES} (a command is some "
                                    f"hundred)")
            return
        try:
            if rest == "stop":
                self.deadman.stop(key)
            elif rest == "command":
                fields = parse_command(bytes(sample.payload.to_bytes()), self.motors)
                self.deadman.command(self.client_of(sample), key,
                                     {field: dict(zip(self.motors, values, strict=True))
                                      for field, values in fields.items()})
            else:
                node = node_of_key(key, self.prefix, self.motors)
                state = parse_state(bytes(sample.payload.to_bytes()))
                if state == "CLOSED_LOOP_CONTROL":
                    self.deadman.arm(self.client_of(sample), key, node)
                elif state == "IDLE":
                    self.deadman.idle(key, node)
                else:
                    self.deadman.clear_errors(key, node)
        except Refused as refusal:
            self.events.refuse(key, str(refusal))

    @staticmethod
    def client_of(sample):
        """The name a sample's attachment gives; None without one."""
        if sample.attachment is None:
            return None
        try:
            return sample.attachment.to_string()
        except Exception:  # noqa: BLE001 - zenoh raises its own error for bytes that are not text
            raise Refused("the attachment must be the client's name, as UTF-8 text") from None

    def on_client(self, sample) -> None:
        client = str(sample.key_expr)[len(self.prefix) + len("/clients/"):]
        if sample.kind != self.zenoh.SampleKind.DELETE:
            self.deadman.client_alive(client)
        else:
            self.deadman.client_lost(client)
