"""A CAN bus's frames in MCAP with ROS 2 message types, and back.

Every frame goes to `/can/frames` as can_msgs/msg/Frame (the ROS 2 convention for
SocketCAN). What the frames say is decoded beside it with the protocol vocabulary of
torvane_tools.protocol:

- `/joint_states`, sensor_msgs/msg/JointState: one message per encoder estimate, one joint
  named "node<N>", in SI units as ROS expects: position in rad and velocity in rad/s (the
  drive's turns times 2 pi), effort in Nm (the node's last torque estimate; empty until it
  sent one).
- `/odrive/node<N>/<message>`: the node's other telemetry and every command the bus
  carried to it, as torvane_msgs/msg/... types whose definitions travel in the file, in
  the drive's own units (turns, turn/s, Nm, A, V, degrees C) as they were on the wire.
- `/can/errors`: the controller's error frames, their classes by name.
- `/torvane_record/status`: frames recorded and frames the kernel dropped before the
  recorder read them, once a flush.

The hot path packs its fixed CDR layouts with struct (the tests hold them equal to what
mcap-ros2-support serializes); the layouts with strings of varying length go through
mcap-ros2-support's serializer.
"""

import math
import os
import struct
from dataclasses import dataclass

from mcap.exceptions import McapError
from mcap.reader import NonSeekingReader
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer
from mcap_ros2._dynamic import serialize_dynamic
from mcap_ros2.decoder import DecoderFactory

from torvane_tools.protocol import (
    CAN_EFF_FLAG,
    CAN_EFF_MASK,
    CAN_ERR_FLAG,
    CAN_ERR_MASK,
    CAN_RTR_FLAG,
    CAN_SFF_MASK,
    COMMAND_BY_ID,
    COMMAND_MESSAGES,
    CONTROL_MODE_NAMES,
    GET_BUS_VOLTAGE_CURRENT,
    GET_ENCODER_ESTIMATES,
    GET_IQ,
    GET_TEMPERATURE,
    GET_TORQUES,
    HEARTBEAT,
    INPUT_MODE_NAMES,
    SET_AXIS_STATE,
    SET_CONTROL_MODE,
    TELEMETRY_BY_COMMAND,
    axis_error_names,
    axis_state_name,
    command_of,
    error_frame_classes,
    node_of,
)

TURN = 2.0 * math.pi  # rad
FRAMES_TOPIC = "/can/frames"
ERRORS_TOPIC = "/can/errors"
JOINT_STATES_TOPIC = "/joint_states"
STATUS_TOPIC = "/torvane_record/status"
PROFILE = "ros2"

_SEPARATOR = "=" * 80
_TIME = "int32 sec\nuint32 nanosec\n"
_HEADER = "builtin_interfaces/Time stamp\nstring frame_id\n"
_HEADER_DEPENDENCIES = (f"{_SEPARATOR}\nMSG: std_msgs/Header\n{_HEADER}"
                        f"{_SEPARATOR}\nMSG: builtin_interfaces/Time\n{_TIME}")


def _definition(fields: str) -> str:
    """A message definition in the ros2msg form MCAP stores: the fields after a header,
    then the definitions it depends on."""
    return f"std_msgs/Header header\n{fields}\n{_HEADER_DEPENDENCIES}"


FRAME_TYPE = "can_msgs/msg/Frame"
JOINT_STATE_TYPE = "sensor_msgs/msg/JointState"
DEFINITIONS = {
    FRAME_TYPE: _definition(
        "uint32 id\nbool is_rtr\nbool is_extended\nbool is_error\nuint8 dlc\nuint8[8] data"),
    JOINT_STATE_TYPE: _definition("string[] name\nfloat64[] position\nfloat64[] velocity\nfloat64[] effort"),
    "torvane_msgs/msg/AxisStatus": _definition(
        "uint8 node\nuint32 axis_error\nstring[] axis_error_names\nuint8 axis_state\nstring axis_state_name"),
    "torvane_msgs/msg/Iq": _definition("uint8 node\nfloat32 iq_setpoint  # A\nfloat32 iq_measured  # A"),
    "torvane_msgs/msg/Temperature": _definition(
        "uint8 node\nfloat32 fet_temperature  # degrees C\nfloat32 motor_temperature  # degrees C"),
    "torvane_msgs/msg/BusVoltageCurrent": _definition(
        "uint8 node\nfloat32 bus_voltage  # V\nfloat32 bus_current  # A"),
    "torvane_msgs/msg/Torques": _definition(
        "uint8 node\nfloat32 torque_estimate  # Nm\nfloat32 torque_target  # Nm; NaN when the frame had only 4 bytes"),
    "torvane_msgs/msg/AxisStateRequest": _definition("uint8 node\nuint8 axis_state\nstring axis_state_name"),
    "torvane_msgs/msg/ControlMode": _definition(
        "uint8 node\nuint32 control_mode\nstring control_mode_name\nuint32 input_mode\nstring input_mode_name"),
    "torvane_msgs/msg/ErrorFrame": _definition(
        "uint32 error_class  # the identifier's class bits\nstring[] classes\nuint8 dlc\nuint8[8] data"),
    "torvane_msgs/msg/RecorderStatus": _definition(
        "uint64 frames  # recorded so far\nuint64 dropped  # dropped by the kernel before the recorder read them"),
}
# One type per command the link sends, its fields named as the link's encoder's parameters.
COMMAND_TYPES = {}
for _message in COMMAND_MESSAGES:
    if _message.command in (SET_AXIS_STATE, SET_CONTROL_MODE):
        continue
    _name = "torvane_msgs/msg/" + "".join(word.capitalize() for word in _message.name.split("_"))
    COMMAND_TYPES[_message.command] = _name
    DEFINITIONS[_name] = _definition("uint8 node" + "".join(
        f"\nfloat32 {field}" + (f"  # {unit}" if unit else "")
        for field, unit in zip(_message.fields, _message.units, strict=True)))
COMMAND_TYPES[SET_AXIS_STATE] = "torvane_msgs/msg/AxisStateRequest"
COMMAND_TYPES[SET_CONTROL_MODE] = "torvane_msgs/msg/ControlMode"
TELEMETRY_TYPES = {
    HEARTBEAT: "torvane_msgs/msg/AxisStatus", GET_IQ: "torvane_msgs/msg/Iq",
    GET_TEMPERATURE: "torvane_msgs/msg/Temperature", GET_BUS_VOLTAGE_CURRENT: "torvane_msgs/msg/BusVoltageCurrent",
    GET_TORQUES: "torvane_msgs/msg/Torques",
}


def node_topic(node: int, message_name: str) -> str:
    """The topic of one node's telemetry or command, e.g. /odrive/node0/set_torque."""
    return f"/odrive/node{node}/{message_name.lower()}"


# ---- CDR of fixed layouts ----

ENCAPSULATION = b"\x00\x01\x00\x00"  # CDR, little-endian
_SIZES = {"int32": ("i", 4), "uint32": ("I", 4), "uint64": ("Q", 8), "uint8": ("B", 1), "bool": ("?", 1),
          "float32": ("f", 4), "float64": ("d", 8), "uint8[8]": ("8s", 1)}


def cdr_struct(types) -> struct.Struct:
    """The struct of a CDR body (after the encapsulation) whose fields have these types;
    "string:N" is a string of N bytes (its length, the bytes and the NUL), "uint32" also
    stands for a sequence's length. Each primitive is aligned to its size, as CDR does."""
    parts, offset = ["<"], 0
    for kind in types:
        if kind.startswith("string:"):
            items = [("I", 4), (f"{int(kind[7:]) + 1}s", 1)]
        else:
            items = [_SIZES[kind]]
        for code, size in items:
            pad = -offset % size
            if pad:
                parts.append(f"{pad}x")
            parts.append(code)
            offset += pad + struct.calcsize("<" + code)
    return struct.Struct("".join(parts))


def _header_types(frame_id: str):
    return ["int32", "uint32", f"string:{len(frame_id.encode())}"]


class FixedLayouts:
    """The packers of the messages that go out with every frame, for one interface."""

    def __init__(self, interface: str):
        self.frame_id = interface.encode() + b"\0"
        head = _header_types(interface)
        self.frame = cdr_struct(head + ["uint32", "bool", "bool", "bool", "uint8", "uint8[8]"])
        self.floats = {count: cdr_struct(head + ["uint8"] + ["float32"] * count) for count in (0, 1, 2, 3)}
        self.joints = {}

    def joint_state(self, node: int, with_effort: bool) -> tuple[struct.Struct, bytes]:
        key = (node, with_effort)
        if key not in self.joints:
            name = f"node{node}"
            types = _header_types(self.frame_id[:-1].decode()) + [
                "uint32", f"string:{len(name)}", "uint32", "float64", "uint32", "float64", "uint32"]
            if with_effort:
                types.append("float64")
            self.joints[key] = (cdr_struct(types), name.encode() + b"\0")
        return self.joints[key]


@dataclass
class Counts:
    frames: int = 0
    dropped: int = 0       # by the kernel, before the recorder read them (SO_RXQ_OVFL)
    fd_frames: int = 0     # CAN FD frames from a log: can_msgs/msg/Frame holds classic frames only


class RecordWriter:
    """Writes frames and what they say into one MCAP file. `flush()` ends the chunk in
    progress and hands it to the file: a recorder killed outright loses only what came
    after its last flush."""

    def __init__(self, output, compression=CompressionType.LZ4):
        self.writer = Writer(output, compression=compression)
        self.writer.start(profile=PROFILE, library="torvane-record")
        self.add_message = self.writer.add_message
        self.schemas = {}
        self.channels = {}
        self.dynamic = {}
        self.layouts = {}
        self.efforts = {}  # (interface, node) -> last torque estimate
        self.counts = Counts()
        self.pending = 0   # messages since the last flush

    # -- channels --

    def _schema(self, type_name):
        if type_name not in self.schemas:
            self.schemas[type_name] = self.writer.register_schema(type_name, "ros2msg",
                                                                  DEFINITIONS[type_name].encode())
        return self.schemas[type_name]

    def channel(self, topic, type_name):
        channel = self.channels.get(topic)
        if channel is None:
            channel = self.channels[topic] = self.writer.register_channel(topic, "cdr", self._schema(type_name))
        return channel

    def _encode(self, type_name, message):
        encoder = self.dynamic.get(type_name)
        if encoder is None:
            encoder = self.dynamic[type_name] = serialize_dynamic(type_name, DEFINITIONS[type_name])[type_name]
        return encoder(message)

    def _layouts(self, interface):
        layouts = self.layouts.get(interface)
        if layouts is None:
            layouts = self.layouts[interface] = FixedLayouts(interface)
        return layouts

    def _add(self, topic, type_name, stamp_ns, data):
        channel = self.channels.get(topic)
        if channel is None:
            channel = self.channel(topic, type_name)
        self.add_message(channel, stamp_ns, data, stamp_ns)
        self.pending += 1

    # -- frames --

    def add_frame(self, stamp_ns: int, interface: str, can_id: int, length: int, data: bytes):
        """One classic frame (struct can_frame's identifier with its flags, its length and
        its data) received at `stamp_ns` (ns since the epoch)."""
        layouts = self._layouts(interface)
        sec, nanosec = divmod(stamp_ns, 1_000_000_000)
        error = bool(can_id & CAN_ERR_FLAG)
        extended = bool(can_id & CAN_EFF_FLAG)
        remote = bool(can_id & CAN_RTR_FLAG)
        ident = can_id & (CAN_ERR_MASK if error else CAN_EFF_MASK if extended else CAN_SFF_MASK)
        length = min(length, 8)
        payload = data if length == 8 else data[:length].ljust(8, b"\0")
        frame_id = layouts.frame_id
        self._add(FRAMES_TOPIC, FRAME_TYPE, stamp_ns, ENCAPSULATION + layouts.frame.pack(
            sec, nanosec, len(frame_id), frame_id, ident, remote, extended, error, length, payload))
        self.counts.frames += 1
        if error:
            self._add(ERRORS_TOPIC, "torvane_msgs/msg/ErrorFrame", stamp_ns, self._encode(
                "torvane_msgs/msg/ErrorFrame", {
                    "header": self._header(sec, nanosec, interface), "error_class": ident,
                    "classes": error_frame_classes(ident, payload), "dlc": length, "data": payload}))
        elif not extended and not remote:
            self._decode(stamp_ns, sec, nanosec, interface, layouts, ident, length, payload)

    @staticmethod
    def _header(sec, nanosec, interface):
        return {"stamp": {"sec": sec, "nanosec": nanosec}, "frame_id": interface}

    def _decode(self, stamp_ns, sec, nanosec, interface, layouts, ident, length, payload):
        """What a standard data frame says, as the link reads it: telemetry it takes only
        when the frame is as long as the link needs; commands only when they are whole."""
        node, command = node_of(ident), command_of(ident)
        frame_id = layouts.frame_id
        telemetry = TELEMETRY_BY_COMMAND.get(command)
        if telemetry is not None:
            if length < telemetry.link_length:
                return
            values = struct.unpack_from(telemetry.layout, payload)
            if command == GET_ENCODER_ESTIMATES:
                effort = self.efforts.get((interface, node))
                packer, name = layouts.joint_state(node, effort is not None)
                fields = [sec, nanosec, len(frame_id), frame_id, 1, len(name), name,
                          1, values[0] * TURN, 1, values[1] * TURN]
                fields += [0] if effort is None else [1, effort]
                self._add(JOINT_STATES_TOPIC, JOINT_STATE_TYPE, stamp_ns, ENCAPSULATION + packer.pack(*fields))
                return
            topic, type_name = node_topic(node, telemetry.name), TELEMETRY_TYPES[command]
            if command == HEARTBEAT:
                error, state = values
                self._add(topic, type_name, stamp_ns, self._encode(type_name, {
                    "header": self._header(sec, nanosec, interface), "node": node, "axis_error": error,
                    "axis_error_names": axis_error_names(error), "axis_state": state,
                    "axis_state_name": axis_state_name(state)}))
                return
            if command == GET_TORQUES:
                self.efforts[(interface, node)] = values[0]
                if length < 8:
                    values = (values[0], math.nan)
            self._add(topic, type_name, stamp_ns, ENCAPSULATION + layouts.floats[2].pack(
                sec, nanosec, len(frame_id), frame_id, node, *values))
            return
        message = COMMAND_BY_ID.get(command)
        if message is None or length < struct.calcsize(message.layout):
            return
        topic, type_name = node_topic(node, message.name), COMMAND_TYPES[command]
        values = message.decode(payload)
        if command == SET_AXIS_STATE:
            state = values["axis_state"]
            data = self._encode(type_name, {"header": self._header(sec, nanosec, interface), "node": node,
                                            "axis_state": state, "axis_state_name": axis_state_name(state)})
        elif command == SET_CONTROL_MODE:
            control, input_mode = values["control_mode"], values["input_mode"]
            data = self._encode(type_name, {
                "header": self._header(sec, nanosec, interface), "node": node, "control_mode": control,
                "control_mode_name": CONTROL_MODE_NAMES.get(control, f"UNKNOWN_MODE_{control}"),
                "input_mode": input_mode,
                "input_mode_name": INPUT_MODE_NAMES.get(input_mode, f"UNKNOWN_MODE_{input_mode}")})
        else:
            data = ENCAPSULATION + layouts.floats[len(values)].pack(
                sec, nanosec, len(frame_id), frame_id, node, *values.values())
        self._add(topic, type_name, stamp_ns, data)

    # -- the recorder's own --

    def add_status(self, stamp_ns: int, interface: str):
        sec, nanosec = divmod(stamp_ns, 1_000_000_000)
        self._add(STATUS_TOPIC, "torvane_msgs/msg/RecorderStatus", stamp_ns, self._encode(
            "torvane_msgs/msg/RecorderStatus", {"header": self._header(sec, nanosec, interface),
                                                "frames": self.counts.frames, "dropped": self.counts.dropped}))

    def flush(self):
        if self.pending:
            self.writer.flush()
            self.pending = 0

    def finish(self, metadata: dict):
        self.writer.add_metadata("torvane-record", {key: str(value) for key, value in metadata.items()})
        self.writer.finish()


# ---- reading ----

class CutShort(Exception):
    """The record ends in the middle: its recorder was killed or its disk filled."""


def iter_records(path):
    """(schema, channel, message) of a record in file order, also of one cut short:
    up to where it was cut, then CutShort."""
    with open(path, "rb") as stream:
        reader = NonSeekingReader(stream)
        try:
            yield from reader.iter_messages(log_time_order=False)
        except (McapError, struct.error, EOFError) as exc:
            raise CutShort(f"{path} ends cut short ({type(exc).__name__})") from None


def read_decoded(path, topics=None):
    """topic -> [(log_time_ns, decoded message)], and whether the record was cut short."""
    decoder_factory = DecoderFactory()
    decoders = {}
    found = {}
    cut = False
    try:
        for schema, channel, message in iter_records(path):
            if topics is not None and channel.topic not in topics and not any(
                    channel.topic.startswith(prefix) for prefix in topics if prefix.endswith("/")):
                continue
            decoder = decoders.get(schema.id)
            if decoder is None:
                decoder = decoders[schema.id] = decoder_factory.decoder_for(channel.message_encoding, schema)
            found.setdefault(channel.topic, []).append((message.log_time, decoder(message.data)))
    except CutShort:
        cut = True
    return found, cut


def recover(source, target):
    """Writes to `target` a complete copy of the messages of the record `source`, which
    may be cut short; returns how many it copied."""
    copied = 0
    with open(source, "rb") as stream, open(target, "xb") as out:
        writer = Writer(out, compression=CompressionType.LZ4)
        writer.start(profile=PROFILE, library="torvane-record --recover")
        schemas, channels = {}, {}
        try:
            for record in StreamReader(stream, skip_magic=False).records:
                kind = type(record).__name__
                if kind == "Schema":
                    schemas[record.id] = writer.register_schema(record.name, record.encoding, record.data)
                elif kind == "Channel":
                    channels[record.id] = writer.register_channel(record.topic, record.message_encoding,
                                                                  schemas[record.schema_id], record.metadata)
                elif kind == "Message":
                    writer.add_message(channels[record.channel_id], record.log_time, record.data,
                                       record.publish_time, record.sequence)
                    copied += 1
                elif kind == "Metadata":
                    writer.add_metadata(record.name, record.metadata)
        except (McapError, struct.error, EOFError):
            pass  # where it was cut
        writer.finish()
    return copied


def replace_atomically(path, write):
    """Calls write(temporary path) and moves the result to `path`, which must not exist;
    on any failure nothing is left behind."""
    if os.path.exists(path):
        raise FileExistsError(path)
    temporary = f"{path}.partial"
    try:
        result = write(temporary)
        os.link(temporary, path)  # fails if `path` appeared meanwhile
        return result
    finally:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
