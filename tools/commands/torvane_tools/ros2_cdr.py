"""ROS 2 (Jazzy) message types in CDR, as rmw_zenoh carries them: the few standard types a bus of
motors shows and takes, their names and type hashes, and plain-Python encoders and a decoder.

A payload is XCDR1 ("plain CDR"): a 4-byte encapsulation header (0x00 0x01 and two option bytes
for little endian, 0x00 0x00 for big endian), then the fields in order, each aligned to its own
size counted from the end of the header; a string is a uint32 length that counts its terminating
NUL, the bytes, the NUL; a sequence a uint32 count, then its elements (aligned only when there is
at least one, as Fast-CDR does). Nothing here imports more than the standard library.
"""

import struct
from dataclasses import dataclass

__all__ = [
    "DIAGNOSTIC_ARRAY", "FLOAT64_MULTI_ARRAY", "JOINT_STATE", "TYPES", "CdrError", "DiagnosticStatus",
    "Float64MultiArray", "MessageType", "MultiArrayDimension", "MultiArrayLayout", "decode_float64_multi_array",
    "encode_diagnostic_array", "encode_joint_state", "message_type",
]


@dataclass(frozen=True)
class MessageType:
    """A ROS 2 message type as rmw_zenoh names it on the network: `name` as ROS writes it
    ("sensor_msgs/msg/JointState") and its type hash (REP-2011's RIHS01 over the type's
    description), which rmw_zenoh puts in every key so that only identical definitions meet."""
    name: str
    type_hash: str

    @property
    def dds_name(self) -> str:
        """The type's name in its DDS/IDL form, the one rmw_zenoh's keys and tokens carry:
        "sensor_msgs::msg::dds_::JointState_"."""
        package, kind, short = self.name.split("/")
        return f"{package}::{kind}::dds_::{short}_"


# Jazzy's definitions. Checked by the tests against rosbags' Jazzy type store, which computes the
# hashes from its own copy of the definitions.
JOINT_STATE = MessageType(
    "sensor_msgs/msg/JointState", "RIHS01_a13ee3a330e346c9d87b5aa18d24e11690752bd33a0350f11c5882bc9179260e")
DIAGNOSTIC_ARRAY = MessageType(
    "diagnostic_msgs/msg/DiagnosticArray", "RIHS01_5a8a36efb05fb25070fa0fb3810290c0e6cd4862b54a8fb975a1ee8dc55a333e")
FLOAT64_MULTI_ARRAY = MessageType(
    "std_msgs/msg/Float64MultiArray", "RIHS01_1025ddc6b9552d191f89ef1a8d2f60f3d373e28b283d8891ddcc974e8c55397f")
STRING = MessageType(
    "std_msgs/msg/String", "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18")
TYPES = {t.name: t for t in (JOINT_STATE, DIAGNOSTIC_ARRAY, FLOAT64_MULTI_ARRAY, STRING)}


def message_type(type_name) -> MessageType:
    """The MessageType of a name in TYPES ("sensor_msgs/msg/JointState"), or `type_name` itself when
    it already is one (a type this module does not know, given with its hash)."""
    if isinstance(type_name, MessageType):
        return type_name
    try:
        return TYPES[type_name]
    except KeyError:
        raise KeyError(f"no type hash known for {type_name!r}: known are {', '.join(sorted(TYPES))}; "
                       "give a MessageType(name, type_hash) for any other") from None


class CdrError(ValueError):
    """A payload that is not a valid CDR encoding of the type asked for."""


# ----------------------------------------------------------------------------------------------
# Encoding

_LE_HEADER = b"\x00\x01\x00\x00"
_INT32 = (-(1 << 31), (1 << 31) - 1)


class _Writer:
    """Little-endian CDR after the encapsulation header; positions count from the end of it."""

    __slots__ = ("buf",)

    def __init__(self):
        self.buf = bytearray(_LE_HEADER)

    def _align(self, n):
        pad = -(len(self.buf) - 4) % n
        if pad:
            self.buf += bytes(pad)

    def uint32(self, value):
        self._align(4)
        self.buf += struct.pack("<I", value)

    def int32(self, value):
        self._align(4)
        self.buf += struct.pack("<i", value)

    def octet(self, value):
        self.buf.append(value)

    def string(self, text, what):
        data = text.encode("utf-8")
        if b"\x00" in data:
            raise ValueError(f"{what} {text!r} holds a NUL character, which a ROS string cannot carry")
        self._align(4)
        self.buf += struct.pack("<I", len(data) + 1)
        self.buf += data
        self.buf.append(0)

    def float64_sequence(self, values, what):
        try:
            n = len(values)
            packed = struct.pack(f"<{n}d", *values)
        except (TypeError, struct.error):
            raise ValueError(f"{what} must be a sequence of numbers, got {values!r}") from None
        self.uint32(n)
        if n:
            self._align(8)
            self.buf += packed

    def header(self, stamp_ns, frame_id):
        """std_msgs/Header: builtin_interfaces/Time (int32 sec, uint32 nanosec), frame_id."""
        if not isinstance(stamp_ns, int) or isinstance(stamp_ns, bool):
            raise ValueError(f"the stamp must be an int of nanoseconds since the epoch, got {stamp_ns!r}")
        sec, nanosec = divmod(stamp_ns, 1_000_000_000)
        if not _INT32[0] <= sec <= _INT32[1]:
            raise ValueError(f"stamp {stamp_ns} ns does not fit builtin_interfaces/Time (int32 seconds)")
        self.int32(sec)
        self.uint32(nanosec)
        self.string(frame_id, "frame_id")


def encode_joint_state(stamp_ns: int, frame_id: str, names, positions=(), velocities=(), efforts=()) -> bytes:
    """sensor_msgs/msg/JointState in CDR. `stamp_ns` is the header's stamp in ns since the epoch;
    positions rad (or m), velocities rad/s, efforts Nm, each either empty or one per name, as the
    message's definition asks."""
    for what, values in (("positions", positions), ("velocities", velocities), ("efforts", efforts)):
        if len(values) not in (0, len(names)):
            raise ValueError(f"{len(values)} {what} for {len(names)} names: give one per name or none")
    out = _Writer()
    out.header(stamp_ns, frame_id)
    out.uint32(len(names))
    for name in names:
        out.string(name, "joint name")
    out.float64_sequence(positions, "positions")
    out.float64_sequence(velocities, "velocities")
    out.float64_sequence(efforts, "efforts")
    return bytes(out.buf)


@dataclass(frozen=True)
class DiagnosticStatus:
    """diagnostic_msgs/msg/DiagnosticStatus: `level` one of OK, WARN, ERROR, STALE; `values` pairs of
    strings (diagnostic_msgs/msg/KeyValue)."""
    level: int
    name: str
    message: str = ""
    hardware_id: str = ""
    values: tuple = ()

    OK = 0
    WARN = 1
    ERROR = 2
    STALE = 3


def encode_diagnostic_array(stamp_ns: int, frame_id: str, statuses) -> bytes:
    """diagnostic_msgs/msg/DiagnosticArray in CDR, its header stamped `stamp_ns` (ns since the epoch)."""
    out = _Writer()
    out.header(stamp_ns, frame_id)
    out.uint32(len(statuses))
    for status in statuses:
        if not 0 <= status.level <= 255:
            raise ValueError(f"diagnostic level {status.level} is not a byte")
        out.octet(status.level)
        out.string(status.name, "diagnostic name")
        out.string(status.message, "diagnostic message")
        out.string(status.hardware_id, "hardware_id")
        out.uint32(len(status.values))
        for key, value in status.values:
            out.string(key, "diagnostic key")
            out.string(value, "diagnostic value")
    return bytes(out.buf)


# ----------------------------------------------------------------------------------------------
# Decoding


@dataclass(frozen=True)
class MultiArrayDimension:
    label: str
    size: int
    stride: int


@dataclass(frozen=True)
class MultiArrayLayout:
    dim: tuple
    data_offset: int


@dataclass(frozen=True)
class Float64MultiArray:
    layout: MultiArrayLayout
    data: tuple


class _Reader:
    """Reads CDR after the encapsulation header, never past the end of the payload."""

    __slots__ = ("data", "pos", "order", "what")

    def __init__(self, payload, what):
        self.what = what
        data = bytes(payload)
        if len(data) < 4:
            raise CdrError(f"{what}: {len(data)} bytes, shorter than CDR's 4-byte encapsulation header")
        if data[0] != 0 or data[1] not in (0, 1):
            raise CdrError(f"{what}: encapsulation {data[:2].hex()} is not plain CDR (0000 big or 0001 little "
                           "endian)")
        self.order = "<" if data[1] == 1 else ">"
        self.data = memoryview(data)[4:]
        self.pos = 0

    def _take(self, size, align, field):
        start = self.pos + (-self.pos % align)
        end = start + size
        if end > len(self.data):
            raise CdrError(f"{self.what}: the payload ends inside {field} (needs bytes up to {end + 4}, has "
                           f"{len(self.data) + 4})")
        self.pos = end
        return start

    def uint32(self, field):
        return struct.unpack_from(self.order + "I", self.data, self._take(4, 4, field))[0]

    def count(self, field, min_element_size):
        """A sequence's length, refused when the rest of the payload cannot hold that many elements
        (so that a corrupt count never makes a large allocation or a long loop)."""
        n = self.uint32(f"the length of {field}")
        if n * min_element_size > len(self.data) - self.pos:
            raise CdrError(f"{self.what}: {field} claims {n} elements, more than the "
                           f"{len(self.data) - self.pos} bytes left can hold")
        return n

    def string(self, field):
        length = self.uint32(f"the length of {field}")
        if length == 0:
            raise CdrError(f"{self.what}: {field} has length 0; a CDR string counts its terminating NUL")
        start = self._take(length, 1, field)
        raw = self.data[start:start + length]
        if raw[-1] != 0:
            raise CdrError(f"{self.what}: {field} does not end with a NUL")
        try:
            return bytes(raw[:-1]).decode("utf-8")
        except UnicodeDecodeError as e:
            raise CdrError(f"{self.what}: {field} is not UTF-8 ({e})") from None

    def float64s(self, n, field):
        if not n:
            return ()
        start = self._take(8 * n, 8, field)
        return struct.unpack_from(f"{self.order}{n}d", self.data, start)

    def end(self):
        # A writer may pad the message to a multiple of 4; anything more is not this type.
        left = len(self.data) - self.pos
        if left > 3:
            raise CdrError(f"{self.what}: {left} bytes after the end of the message")


def decode_float64_multi_array(payload) -> Float64MultiArray:
    """std_msgs/msg/Float64MultiArray from CDR (either byte order), layout and data; CdrError for
    anything else (a truncated or overlong payload, a count larger than the payload, a string without
    its NUL or not UTF-8, another encapsulation)."""
    r = _Reader(payload, "Float64MultiArray")
    dims = []
    # A dimension is at least a 4-byte length, its NUL and two uint32s.
    for i in range(r.count("layout.dim", 12)):
        label = r.string(f"layout.dim[{i}].label")
        dims.append(MultiArrayDimension(label, r.uint32(f"layout.dim[{i}].size"),
                                        r.uint32(f"layout.dim[{i}].stride")))
    data_offset = r.uint32("layout.data_offset")
    n = r.count("data", 8)
    data = r.float64s(n, "data")
    r.end()
    return Float64MultiArray(MultiArrayLayout(tuple(dims), data_offset), data)


def decode_string(payload) -> str:
    """std_msgs/msg/String from CDR; CdrError for anything else."""
    r = _Reader(payload, "String")
    text = r.string("data")
    r.end()
    return text
