"""A CAN bus's frames in MCAP with ROS 2 message types, and back.

Every frame goes to `/can/frames` as can_msgs/msg/Frame (the ROS 2 convention for
SocketCAN). What the frames say is decoded beside it with the protocol vocabulary of
torvane_tools.protocol:

- `/joint_states`, sensor_msgs/msg/JointState: every joint of the bus in one message, a
  message per round of the drives' encoder estimates, as ROS's joint_state_broadcaster
  publishes; in SI units as ROS expects: position in rad and velocity in rad/s (the
  drive's turns times 2 pi), effort in Nm (the node's last torque estimate). A joint
  whose drive went silent is NaN: a gap, not a value held.
- `/odrive/node<N>/<message>`: the node's other telemetry and every command the bus
  carried to it, as torvane_msgs/msg/... types whose definitions travel in the file, in
  the drive's own units (turns, turn/s, Nm, A, V, degrees C) as they were on the wire.
- `/can/errors`: the controller's error frames, their classes by name.
- `/torvane_record/status`: frames recorded and frames dropped before the recorder read
  them, once a flush.

A record of several buses puts each bus's topics under `/<interface>`. The encoding
is native (torvane_tools._capture, which also reads the buses); the MCAP files, and the
live view over the Foxglove WebSocket protocol, are the Foxglove SDK's.
"""

import math
import os
import struct

from mcap.exceptions import McapError
from mcap.reader import NonSeekingReader
from mcap.stream_reader import StreamReader
from mcap.writer import CompressionType, Writer
from mcap_ros2.decoder import DecoderFactory

from torvane_tools.protocol import (
    AXIS_ERROR_BITS,
    AXIS_STATE_NAMES,
    CAN_ERR_CRTL,
    COMMAND_MESSAGES,
    CONTROL_MODE_NAMES,
    CONTROLLER_PROBLEMS,
    ERROR_CLASSES,
    GET_BUS_VOLTAGE_CURRENT,
    GET_ENCODER_ESTIMATES,
    GET_IQ,
    GET_TEMPERATURE,
    GET_TORQUES,
    HEARTBEAT,
    INPUT_MODE_NAMES,
    SET_AXIS_STATE,
    SET_CONTROL_MODE,
    TELEMETRY_MESSAGES,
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


# ---- what the native encoder is told ----

# How the native encoder decodes a command id (its MessageLayout::Decoding).
_NONE, _FLOATS, _JOINT, _HEARTBEAT, _AXIS_STATE_REQUEST, _CONTROL_MODE = range(6)
_WIRE_SIZES = {"f": 4, "h": 2, "I": 4, "B": 1}


def _fields(layout: str, scales) -> list:
    """(offset, wire code, scale) of each field of a little-endian struct layout."""
    fields, offset = [], 0
    for code, scale in zip(layout.lstrip("<"), scales, strict=True):
        fields.append((offset, code, float(scale)))
        offset += _WIRE_SIZES[code]
    return fields


def encoder_layouts() -> list:
    """The native encoder's table: what each command id becomes in the record."""
    layouts = []
    for message in TELEMETRY_MESSAGES:
        decoding = {HEARTBEAT: _HEARTBEAT, GET_ENCODER_ESTIMATES: _JOINT}.get(message.command, _FLOATS)
        fields = _fields(message.layout, [1] * len(message.fields)) if decoding == _FLOATS else []
        layouts.append((message.command, decoding, message.name.lower(), TELEMETRY_TYPES.get(message.command, ""),
                      message.link_length, message.command == GET_TORQUES, fields))
    for message in COMMAND_MESSAGES:
        decoding = {SET_AXIS_STATE: _AXIS_STATE_REQUEST, SET_CONTROL_MODE: _CONTROL_MODE}.get(message.command, _FLOATS)
        fields = _fields(message.layout, message.scales) if decoding == _FLOATS else []
        layouts.append((message.command, decoding, message.name.lower(), COMMAND_TYPES[message.command],
                      struct.calcsize(message.layout), False, fields))
    return layouts


def name_tables() -> dict:
    return {"axis_states": AXIS_STATE_NAMES, "axis_error_bits": AXIS_ERROR_BITS, "control_modes": CONTROL_MODE_NAMES,
            "input_modes": INPUT_MODE_NAMES, "error_classes": ERROR_CLASSES, "controller_problem_class": CAN_ERR_CRTL,
            "controller_problems": CONTROLLER_PROBLEMS}


LIVE_BACKLOG = 1 << 17  # messages per viewer: some eight seconds of a full bus
JOINT_UNITS = "position: rad, velocity: rad/s, effort: Nm"


def units_of(type_name: str) -> str:
    """The units of a type's fields, from the comments of its definition: "field: unit, ..."."""
    if type_name == JOINT_STATE_TYPE:
        return JOINT_UNITS
    units = []
    for line in DEFINITIONS[type_name].split(_SEPARATOR)[0].splitlines():
        declaration, _, comment = line.partition("#")
        parts = declaration.split()
        unit = comment.strip().split(";")[0].strip().replace("degrees C", "°C")
        # A unit is one word (A, Nm, turn/s, (turn/s)/turn); a comment of several is not one.
        if len(parts) == 2 and unit and " " not in unit and parts[1] != "header":
            units.append(f"{parts[1]}: {unit}")
    return ", ".join(units)


def topic_prefix(interface: str, interfaces) -> str:
    """Where a bus's topics lie: at the root for a record of one bus, under /<interface> for several."""
    return f"/{interface}" if len(interfaces) > 1 else ""


# ---- writing ----

class NativePartMissing(ImportError):
    """The commands were installed without torvane's build (pip install ./tools/commands)."""


def _native():
    try:
        from torvane_tools import _capture
    except ImportError:
        raise NativePartMissing("torvane-record's native part is missing: it is built with torvane "
                                "(pip install '.[record]' in a clone), not with the commands alone") from None
    return _capture


class RecordWriter:
    """Writes the frames of one or more buses, and what they say, into MCAP files through
    the Foxglove SDK, which can serve the same channels live over its WebSocket protocol.
    `flush()` ends the chunk in progress and hands it to the file: a recorder killed
    outright loses only what came after its last flush. `next_segment(path)` finishes
    the file (with its index) and goes on in a new one."""

    def __init__(self, interfaces, path, *, joints=None, joint_frame_id="base_link"):
        import foxglove
        from foxglove.mcap import MCAPCompression, MCAPWriteOptions

        self._foxglove = foxglove
        self._options = MCAPWriteOptions(compression=MCAPCompression.Lz4, profile=PROFILE)
        self.interfaces = list(interfaces)
        self.context = foxglove.Context()
        self.channels = {}  # topic -> foxglove.Channel, kept alive for as long as the record
        joints = joints or {}
        self.joint_names = [dict(joints.get(interface, {})) for interface in self.interfaces]
        self.encoder = _native().Encoder(self.interfaces, len(self.interfaces) > 1, joint_frame_id, encoder_layouts(),
                                         name_tables(), self.joint_names, self._channel)
        self.mcap = None
        self.path = None
        self._open(path)

    def _open(self, path):
        self.path = path
        self.mcap = self._foxglove.open_mcap(path, allow_overwrite=True, context=self.context,
                                             writer_options=self._options)

    def _channel(self, topic, type_name, interface):
        metadata = {}
        if interface is not None:
            metadata["interface"] = interface
        units = units_of(type_name)
        if units:
            metadata["units"] = units
        if type_name == JOINT_STATE_TYPE and interface is not None:
            names = self.joint_names[self.interfaces.index(interface)]
            metadata["joints"] = ",".join(f"{node}={name}" for node, name in sorted(names.items()))
        schema = self._foxglove.Schema(name=type_name, encoding="ros2msg", data=DEFINITIONS[type_name].encode())
        channel = self._foxglove.Channel(topic, schema=schema, message_encoding="cdr", context=self.context,
                                         metadata=metadata)
        self.channels[topic] = channel
        return channel.base.log

    def start_live(self, host, port):
        """Serves the record's channels over the Foxglove WebSocket protocol; returns the server."""
        # Each viewer gets a queue of its own; one that falls behind by more than this many
        # messages loses the oldest. The SDK's default, 1,024, is a tenth of a second of a full bus.
        return self._foxglove.start_server(name="torvane-record", host=host, port=port, context=self.context,
                                           message_backlog_size=LIVE_BACKLOG)

    @property
    def frames(self) -> int:
        return self.encoder.frames

    def add_frames(self, frames):
        """Frames of a log: (stamp_ns, bus index, can_id with its flags, length, data)."""
        self.encoder.add_frames(frames)

    def add_status(self, stamp_ns: int, frames: int, dropped: int):
        self.encoder.add_status(stamp_ns, frames, dropped)

    def flush(self):
        self.mcap.flush()

    def next_segment(self, path, metadata: dict):
        self._close(metadata)
        self._open(path)

    def _close(self, metadata: dict):
        self.mcap.write_metadata("torvane-record", {key: str(value) for key, value in metadata.items()})
        self.mcap.close()

    def finish(self, metadata: dict):
        self.encoder.finish()
        self._close(metadata)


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
