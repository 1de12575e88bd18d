"""ROS 2 on Zenoh as rmw_zenoh_cpp (ROS 2 Jazzy) puts it there, so that `ros2 node list`, `ros2 topic
echo` and any rmw_zenoh node see a Python program as one of their own: a node, its publishers and
subscribers, and the graph of everyone else's. Only the standard library and Zenoh.

What rmw_zenoh puts on Zenoh (its docs/design.md and rmw_zenoh_cpp/src/detail: liveliness_utils.cpp,
attachment_helpers.cpp, qos.cpp, simplified_xxhash3.cpp):

- data: a topic's samples go to `<domain>/<fully qualified topic without its leading />/<DDS type
  name>/<RIHS01 type hash>`, CDR payloads (torvane_tools.ros2_cdr), each with an attachment of 33
  bytes: sequence number (int64 LE, from 1), source timestamp (int64 LE, ns since the epoch), the
  length of the GID in one byte (16) and the publisher's 16-byte GID. (Jazzy before rmw_zenoh_cpp
  0.2.4 wrote the same three fields each behind a key string; Attachment.decode reads both.)
- graph: every node, publisher and subscription holds a liveliness token
  `@ros2_lv/<domain>/<session zid>/<node id>/<entity id>/<NN|MP|MS>/<enclave>/<namespace>/<node name>`,
  for a publisher or subscription followed by `/<topic>/<DDS type name>/<type hash>/<QoS>`, each
  name "mangled" ('/' written '%'); a node's entity id is its node id.
- GID: an entity's GID is the 128-bit XXH3 hash (seed 0) of its token's key expression, low 64 bits
  then high 64 bits, each little endian. So the GID in a sample's attachment names the publisher's
  token, which is how Ros2Graph.publisher_of maps a sample to the node that sent it.
"""

import itertools
import os
import re
import struct
import threading
import time
from dataclasses import dataclass, field
from enum import IntEnum

import zenoh

from torvane_tools.ros2_cdr import MessageType, message_type

__all__ = [
    "ADMIN_SPACE", "Attachment", "AttachmentError", "Durability", "Entity", "History", "Liveliness", "QoS",
    "Reliability", "Ros2Graph", "Ros2Node", "Ros2Publisher", "Ros2Subscriber", "data_key", "domain_id_from_env",
    "gid_of", "parse_token", "qos_from_keyexpr", "qos_to_keyexpr", "resolve_topic_name", "validate_namespace",
    "validate_node_name",
]

ADMIN_SPACE = "@ros2_lv"
NODE, PUBLISHER, SUBSCRIPTION, SERVICE, CLIENT = "NN", "MP", "MS", "SS", "SC"
ENTITY_KINDS = (NODE, PUBLISHER, SUBSCRIPTION, SERVICE, CLIENT)

# ----------------------------------------------------------------------------------------------
# Names, as rcl and rmw validate and expand them

NODE_NAME_MAX = 255              # RMW_NODE_NAME_MAX_NAME_LENGTH
TOPIC_NAME_MAX = 255 - 8         # RMW_TOPIC_MAX_NAME_LENGTH (8 reserved for the DDS prefixes)
NAMESPACE_MAX = TOPIC_NAME_MAX - 2  # RMW_NAMESPACE_MAX_LENGTH
_TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_NAME_CHARS = re.compile(r"[A-Za-z0-9_]*")


def validate_node_name(name: str) -> str:
    """The node name as ROS takes it (rmw_validate_node_name), or ValueError saying what is wrong."""
    if not isinstance(name, str) or not name:
        raise ValueError("a node name must not be empty")
    if not _NAME_CHARS.fullmatch(name):
        raise ValueError(f"node name {name!r} must hold only letters, digits and underscores")
    if name[0].isdigit():
        raise ValueError(f"node name {name!r} must not start with a digit")
    if len(name) > NODE_NAME_MAX:
        raise ValueError(f"node name {name!r} is longer than {NODE_NAME_MAX} characters")
    return name


def _validate_absolute(path: str, what: str, limit: int) -> str:
    if path == "/":
        return path
    if not path.startswith("/"):
        raise ValueError(f"{what} {path!r} must be absolute (start with '/')")
    if path.endswith("/"):
        raise ValueError(f"{what} {path!r} must not end with '/'")
    for token in path[1:].split("/"):
        if not token:
            raise ValueError(f"{what} {path!r} must not hold '//'")
        if not _NAME_CHARS.fullmatch(token):
            raise ValueError(f"{what} {path!r} must hold only letters, digits, underscores and '/'")
        if token[0].isdigit():
            raise ValueError(f"{what} {path!r}: {token!r} must not start with a digit")
    if len(path) > limit:
        raise ValueError(f"{what} {path!r} is longer than {limit} characters")
    return path


def validate_namespace(namespace: str, what: str = "namespace") -> str:
    """A node's namespace as rcl takes it: "" is "/", a relative one gets its leading '/', then it
    must be a valid absolute namespace (rmw_validate_namespace); ValueError otherwise."""
    if not isinstance(namespace, str):
        raise ValueError(f"a {what} must be a string, got {namespace!r}")
    if not namespace.startswith("/"):
        namespace = "/" + namespace
    return _validate_absolute(namespace, what, NAMESPACE_MAX)


def node_fully_qualified_name(namespace: str, name: str) -> str:
    return f"/{name}" if namespace == "/" else f"{namespace}/{name}"


def resolve_topic_name(topic: str, node_name: str, namespace: str = "/") -> str:
    """A topic name as rcl expands it for a node (rcl_validate_topic_name, rcl_expand_topic_name,
    rmw_validate_full_topic_name): "/x" stays, "x" is "<namespace>/x", "~" and "~/x" are the node's
    fully qualified name (and below it), {node} and {ns} (or {namespace}) are substituted.
    ValueError for a name ROS would refuse."""
    if not isinstance(topic, str) or not topic:
        raise ValueError("a topic name must not be empty")
    if topic.endswith("/"):
        raise ValueError(f"topic name {topic!r} must not end with '/'")
    if "~" in topic[1:] or (topic.startswith("~") and topic != "~" and not topic.startswith("~/")):
        raise ValueError(f"topic name {topic!r}: '~' may only stand first, alone or followed by '/'")
    if re.search(r"[{}]", re.sub(r"\{[A-Za-z0-9_]*\}", "", topic)):
        raise ValueError(f"topic name {topic!r} has an unbalanced '{{' or '}}'")

    def substitute(match):
        key = match.group(1)
        if key == "node":
            return node_name
        if key in ("ns", "namespace"):
            return namespace
        raise ValueError(f"topic name {topic!r}: unknown substitution {{{key}}}")

    expanded = node_fully_qualified_name(namespace, node_name) + topic[1:] if topic.startswith("~") else topic
    expanded = re.sub(r"\{([A-Za-z0-9_]*)\}", substitute, expanded)
    if not expanded.startswith("/"):
        expanded = ("" if namespace == "/" else namespace) + "/" + expanded
    return _validate_absolute(expanded, "topic name", TOPIC_NAME_MAX)


def domain_id_from_env() -> int:
    """ROS_DOMAIN_ID, 0 when unset or empty, as ROS reads it; ValueError for anything but a
    non-negative integer."""
    text = os.environ.get("ROS_DOMAIN_ID", "").strip()
    if not text:
        return 0
    if not text.isdigit():
        raise ValueError(f"ROS_DOMAIN_ID={text!r} is not a non-negative integer")
    return int(text)


def _check_domain_id(domain_id) -> int:
    if domain_id is None:
        return domain_id_from_env()
    if not isinstance(domain_id, int) or isinstance(domain_id, bool) or domain_id < 0:
        raise ValueError(f"a domain id is a non-negative integer, got {domain_id!r}")
    return domain_id


def _mangle(name: str) -> str:
    return name.replace("/", "%")


def _demangle(name: str) -> str:
    return name.replace("%", "/")


def data_key(domain_id: int, topic: str, mtype: MessageType) -> str:
    """The key of a topic's samples: `<domain>/<topic without leading '/'>/<DDS type>/<type hash>`."""
    return f"{domain_id}/{topic.strip('/')}/{mtype.dds_name}/{mtype.type_hash}"


# ----------------------------------------------------------------------------------------------
# QoS, as rmw (rmw/types.h) numbers it and rmw_zenoh writes it in a token


class Reliability(IntEnum):
    SYSTEM_DEFAULT = 0
    RELIABLE = 1
    BEST_EFFORT = 2
    UNKNOWN = 3
    BEST_AVAILABLE = 4


class Durability(IntEnum):
    SYSTEM_DEFAULT = 0
    TRANSIENT_LOCAL = 1
    VOLATILE = 2
    UNKNOWN = 3
    BEST_AVAILABLE = 4


class History(IntEnum):
    SYSTEM_DEFAULT = 0
    KEEP_LAST = 1
    KEEP_ALL = 2
    UNKNOWN = 3


class Liveliness(IntEnum):
    SYSTEM_DEFAULT = 0
    AUTOMATIC = 1
    MANUAL_BY_NODE = 2
    MANUAL_BY_TOPIC = 3
    UNKNOWN = 4
    BEST_AVAILABLE = 5


INFINITE = (9223372036, 854775807)   # RMW_DURATION_INFINITE, (s, ns)
UNSPECIFIED = (0, 0)                 # RMW_DURATION_UNSPECIFIED: the middleware's default


@dataclass(frozen=True)
class QoS:
    """A topic endpoint's QoS. The defaults are ROS 2's (rmw_qos_profile_default): reliable, volatile,
    keep last 10. Durations are (seconds, nanoseconds)."""
    reliability: Reliability = Reliability.RELIABLE
    durability: Durability = Durability.VOLATILE
    history: History = History.KEEP_LAST
    depth: int = 10
    deadline: tuple = UNSPECIFIED
    lifespan: tuple = UNSPECIFIED
    liveliness: Liveliness = Liveliness.AUTOMATIC
    liveliness_lease: tuple = UNSPECIFIED

    def adapted(self) -> "QoS":
        """What rmw_zenoh makes of it before it declares anything (QoS::best_available_qos): system
        default and unknown policies take its defaults, depth 0 is 42, unspecified durations are
        infinite."""
        d = RMW_ZENOH_DEFAULT

        def pick(value, default, fallbacks):
            return default if value in fallbacks else value

        return QoS(
            reliability=pick(self.reliability, d.reliability, (Reliability.SYSTEM_DEFAULT, Reliability.UNKNOWN)),
            durability=pick(self.durability, d.durability, (Durability.SYSTEM_DEFAULT, Durability.UNKNOWN)),
            history=pick(self.history, d.history, (History.SYSTEM_DEFAULT, History.UNKNOWN)),
            depth=self.depth or d.depth,
            deadline=INFINITE if tuple(self.deadline) == UNSPECIFIED else tuple(self.deadline),
            lifespan=INFINITE if tuple(self.lifespan) == UNSPECIFIED else tuple(self.lifespan),
            liveliness=pick(self.liveliness, d.liveliness, (Liveliness.SYSTEM_DEFAULT, Liveliness.UNKNOWN)),
            liveliness_lease=INFINITE if tuple(self.liveliness_lease) == UNSPECIFIED else tuple(
                self.liveliness_lease))


# rmw_zenoh's defaults (qos.cpp): what a token leaves out.
RMW_ZENOH_DEFAULT = QoS(Reliability.RELIABLE, Durability.VOLATILE, History.KEEP_LAST, 42, INFINITE, INFINITE,
                        Liveliness.AUTOMATIC, INFINITE)


def qos_to_keyexpr(qos: QoS) -> str:
    """A QoS as a token's last chunk (rmw_zenoh's qos_to_keyexpr), each value left out where it
    equals rmw_zenoh's default:
    `<reliability>:<durability>:<history>,<depth>:<deadline s>,<ns>:<lifespan s>,<ns>:<liveliness>,<lease s>,<ns>`,
    e.g. "::,10:,:,:,," for reliable, volatile, keep last 10."""
    q, d = qos.adapted(), RMW_ZENOH_DEFAULT

    def f(value, default):
        return "" if value == default else str(int(value))

    return (f"{f(q.reliability, d.reliability)}:{f(q.durability, d.durability)}:"
            f"{f(q.history, d.history)},{f(q.depth, d.depth)}:"
            f"{f(q.deadline[0], d.deadline[0])},{f(q.deadline[1], d.deadline[1])}:"
            f"{f(q.lifespan[0], d.lifespan[0])},{f(q.lifespan[1], d.lifespan[1])}:"
            f"{f(q.liveliness, d.liveliness)},{f(q.liveliness_lease[0], d.liveliness_lease[0])},"
            f"{f(q.liveliness_lease[1], d.liveliness_lease[1])}")


def qos_from_keyexpr(text: str) -> QoS:
    """The QoS a token's last chunk states (rmw_zenoh's keyexpr_to_qos): empty values are rmw_zenoh's
    defaults. ValueError for a chunk it would refuse."""
    d = RMW_ZENOH_DEFAULT
    parts = text.split(":")
    groups = [p.split(",") for p in parts]
    if len(parts) < 6 or len(groups[2]) < 2 or len(groups[3]) < 2 or len(groups[4]) < 2 or len(groups[5]) < 3:
        raise ValueError(f"{text!r} is not an rmw_zenoh QoS")

    def number(value, default, enum=None):
        if value == "":
            return default
        if not value.isdigit():
            raise ValueError(f"{text!r} is not an rmw_zenoh QoS ({value!r} is no number)")
        return enum(int(value)) if enum else int(value)

    try:
        return QoS(
            reliability=number(parts[0], d.reliability, Reliability),
            durability=number(parts[1], d.durability, Durability),
            history=number(groups[2][0], d.history, History),
            depth=number(groups[2][1], d.depth),
            deadline=(number(groups[3][0], d.deadline[0]), number(groups[3][1], d.deadline[1])),
            lifespan=(number(groups[4][0], d.lifespan[0]), number(groups[4][1], d.lifespan[1])),
            liveliness=number(groups[5][0], d.liveliness, Liveliness),
            liveliness_lease=(number(groups[5][1], d.liveliness_lease[0]),
                              number(groups[5][2], d.liveliness_lease[1])))
    except ValueError as e:
        raise ValueError(f"{text!r} is not an rmw_zenoh QoS ({e})") from None


# ----------------------------------------------------------------------------------------------
# GID: XXH3-128 (seed 0, default secret) of a token's key expression, as rmw_zenoh computes it

_M64 = (1 << 64) - 1
_P32_1, _P32_2, _P32_3 = 0x9E3779B1, 0x85EBCA77, 0xC2B2AE3D
_P64_1, _P64_2, _P64_3 = 0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9
_P64_4, _P64_5 = 0x85EBCA77C2B2AE63, 0x27D4EB2F165667C5
_PRIME_MX1, _PRIME_MX2 = 0x165667919E3779F9, 0x9FB21C651E98DF25
_SECRET = bytes.fromhex(
    "b8fe6c3923a44bbe7c01812cf721ad1cded46de9839097db7240a4a4b7b3671f"
    "cb79e64eccc0e578825ad07dccff7221b8084674f743248ee03590e6813a264c"
    "3c2852bb91c300cb88d0658b1b532ea371644897a20df94e3819ef46a9deacd8"
    "a8fa763fe39c343ff9dcbbc7c70b4f1d8a51e04bcdb45931c89f7ec9d9787364"
    "eac5ac8334d3ebc3c581a0fffa1363eb170ddd51b7f0da49d316552629d4689e"
    "2b16be587d47a1fc8ff8b8d17ad031ce45cb3a8f95160428afd7fbcabb4b407e")


def _u64(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def _u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def _fold(a, b):
    product = a * b
    return (product & _M64) ^ (product >> 64)


def _avalanche(h):
    h ^= h >> 37
    h = (h * _PRIME_MX1) & _M64
    return h ^ (h >> 32)


def _avalanche64(h):
    h ^= h >> 33
    h = (h * _P64_2) & _M64
    h ^= h >> 29
    h = (h * _P64_3) & _M64
    return h ^ (h >> 32)


def _mix16(data, at, secret_at):
    return _fold(_u64(data, at) ^ _u64(_SECRET, secret_at), _u64(data, at + 8) ^ _u64(_SECRET, secret_at + 8))


def _mix32(lo, hi, data, first, second, secret_at):
    lo = (lo + _mix16(data, first, secret_at)) & _M64
    lo ^= (_u64(data, second) + _u64(data, second + 8)) & _M64
    hi = (hi + _mix16(data, second, secret_at + 16)) & _M64
    hi ^= (_u64(data, first) + _u64(data, first + 8)) & _M64
    return lo, hi


def _finish(lo, hi, n):
    low = _avalanche((lo + hi) & _M64)
    high = ((lo * _P64_1) + (hi * _P64_4) + (n * _P64_2)) & _M64
    return low, (-_avalanche(high)) & _M64


def _xxh3_128(data: bytes):
    """(low64, high64) of XXH3's 128-bit hash of `data` with seed 0 and the default secret."""
    n = len(data)
    if n == 0:
        return (_avalanche64(_u64(_SECRET, 64) ^ _u64(_SECRET, 72)),
                _avalanche64(_u64(_SECRET, 80) ^ _u64(_SECRET, 88)))
    if n <= 3:
        combined_lo = (data[0] << 16) | (data[n >> 1] << 24) | data[n - 1] | (n << 8)
        swapped = int.from_bytes(combined_lo.to_bytes(4, "little"), "big")
        combined_hi = ((swapped << 13) | (swapped >> 19)) & 0xFFFFFFFF
        return (_avalanche64(combined_lo ^ (_u32(_SECRET, 0) ^ _u32(_SECRET, 4))),
                _avalanche64(combined_hi ^ (_u32(_SECRET, 8) ^ _u32(_SECRET, 12))))
    if n <= 8:
        keyed = (_u32(data, 0) + (_u32(data, n - 4) << 32)) ^ (_u64(_SECRET, 16) ^ _u64(_SECRET, 24))
        m = keyed * ((_P64_1 + (n << 2)) & _M64)
        lo, hi = m & _M64, m >> 64
        hi = (hi + (lo << 1)) & _M64
        lo ^= hi >> 3
        lo ^= lo >> 35
        lo = (lo * _PRIME_MX2) & _M64
        lo ^= lo >> 28
        return lo, _avalanche(hi)
    if n <= 16:
        input_lo, input_hi = _u64(data, 0), _u64(data, n - 8)
        m = (input_lo ^ input_hi ^ _u64(_SECRET, 32) ^ _u64(_SECRET, 40)) * _P64_1
        lo, hi = m & _M64, m >> 64
        lo = (lo + ((n - 1) << 54)) & _M64
        input_hi ^= _u64(_SECRET, 48) ^ _u64(_SECRET, 56)
        hi = (hi + input_hi + (input_hi & 0xFFFFFFFF) * (_P32_2 - 1)) & _M64
        lo ^= int.from_bytes(hi.to_bytes(8, "little"), "big")
        h = lo * _P64_2
        h_lo, h_hi = h & _M64, ((h >> 64) + hi * _P64_2) & _M64
        return _avalanche(h_lo), _avalanche(h_hi)
    lo, hi = (n * _P64_1) & _M64, 0
    if n <= 128:
        for i in range((n - 1) // 32, -1, -1):  # the rounds the reference unrolls, outermost first
            lo, hi = _mix32(lo, hi, data, 16 * i, n - 16 * (i + 1), 32 * i)
        return _finish(lo, hi, n)
    if n <= 240:
        for i in range(32, 160, 32):
            lo, hi = _mix32(lo, hi, data, i - 32, i - 16, i - 32)
        lo, hi = _avalanche(lo), _avalanche(hi)
        for i in range(160, n + 1, 32):
            lo, hi = _mix32(lo, hi, data, i - 32, i - 16, 3 + i - 160)
        lo, hi = _mix32(lo, hi, data, n - 16, n - 32, 136 - 17 - 16)
        return _finish(lo, hi, n)
    return _xxh3_128_long(data)


def _accumulate(acc, data, at, secret_at):
    for lane in range(8):
        value = _u64(data, at + 8 * lane)
        key = value ^ _u64(_SECRET, secret_at + 8 * lane)
        acc[lane ^ 1] = (acc[lane ^ 1] + value) & _M64
        acc[lane] = (acc[lane] + (key & 0xFFFFFFFF) * (key >> 32)) & _M64


def _xxh3_128_long(data):
    n = len(data)
    acc = [_P32_3, _P64_1, _P64_2, _P64_3, _P64_4, _P32_2, _P64_5, _P32_1]
    stripes_per_block = (len(_SECRET) - 64) // 8
    block = 64 * stripes_per_block
    blocks = (n - 1) // block
    for b in range(blocks):
        for s in range(stripes_per_block):
            _accumulate(acc, data, b * block + 64 * s, 8 * s)
        for lane in range(8):
            a = acc[lane]
            a ^= a >> 47
            a ^= _u64(_SECRET, len(_SECRET) - 64 + 8 * lane)
            acc[lane] = (a * _P32_1) & _M64
    for s in range(((n - 1) - block * blocks) // 64):
        _accumulate(acc, data, blocks * block + 64 * s, 8 * s)
    _accumulate(acc, data, n - 64, len(_SECRET) - 64 - 7)

    def merge(secret_at, start):
        result = start
        for i in range(4):
            result += _fold(acc[2 * i] ^ _u64(_SECRET, secret_at + 16 * i),
                            acc[2 * i + 1] ^ _u64(_SECRET, secret_at + 16 * i + 8))
        return _avalanche(result & _M64)

    return merge(11, (n * _P64_1) & _M64), merge(len(_SECRET) - 64 - 11, ~(n * _P64_2) & _M64)


def gid_of(token_key: str) -> bytes:
    """The 16-byte GID rmw_zenoh gives the entity whose liveliness token is `token_key`."""
    low, high = _xxh3_128(token_key.encode("utf-8"))
    return low.to_bytes(8, "little") + high.to_bytes(8, "little")


# ----------------------------------------------------------------------------------------------
# The attachment of every sample


class AttachmentError(ValueError):
    """An attachment that is not rmw_zenoh's."""


_ATTACHMENT = struct.Struct("<qqB16s")
_LEGACY_FIELDS = ("sequence_number", "source_timestamp", "source_gid")


@dataclass(frozen=True)
class Attachment:
    """What rmw_zenoh attaches to every sample: the publisher's sequence number (from 1), the
    source timestamp (ns since the epoch) and the publisher's GID."""
    sequence_number: int
    source_timestamp_ns: int
    gid: bytes

    def encode(self) -> bytes:
        """The 33 bytes rmw_zenoh (Jazzy 0.2.4 on) attaches: zenoh-ext's serialization of an int64,
        an int64 and a 16-byte array (whose length, a one-byte LEB128, comes first)."""
        return _ATTACHMENT.pack(self.sequence_number, self.source_timestamp_ns, len(self.gid), self.gid)

    @classmethod
    def decode(cls, raw) -> "Attachment":
        """Either form rmw_zenoh has written: the 33-byte one, or (Jazzy before rmw_zenoh_cpp 0.2.4)
        the three fields each behind its name, a zenoh-ext string. AttachmentError for anything else."""
        raw = bytes(raw)
        if len(raw) == _ATTACHMENT.size:
            sequence, stamp, length, gid = _ATTACHMENT.unpack(raw)
            if length != 16:
                raise AttachmentError(f"the attachment's GID length is {length}, not 16")
            return cls(sequence, stamp, gid)
        return cls._decode_named(raw)

    @classmethod
    def _decode_named(cls, raw):
        values, at = [], 0
        for name in _LEGACY_FIELDS:
            length = raw[at] if at < len(raw) else None
            key_end = at + 1 + (length or 0)
            if length is None or length >= 0x80 or raw[at + 1:key_end] != name.encode():
                raise AttachmentError(f"{len(raw)} bytes that are not an rmw_zenoh attachment ({raw[:40].hex()}...)")
            at = key_end
            if name == "source_gid":
                if raw[at:at + 1] != b"\x10" or len(raw) != at + 17:
                    raise AttachmentError("the attachment's source_gid is not 16 bytes")
                values.append(raw[at + 1:at + 17])
                at += 17
            else:
                if len(raw) < at + 8:
                    raise AttachmentError(f"the attachment ends inside {name}")
                values.append(struct.unpack_from("<q", raw, at)[0])
                at += 8
        return cls(*values)


# ----------------------------------------------------------------------------------------------
# Tokens


@dataclass(frozen=True)
class Entity:
    """One liveliness token of the ROS graph, read back: a node (kind NN) or a publisher (MP),
    subscription (MS), service (SS) or client (SC) of a node. `topic`, `type_name` (the DDS name),
    `type_hash` and `qos` are None for a node; `gid` is the GID rmw_zenoh derives from `key`."""
    key: str
    kind: str
    domain_id: int
    zid: str
    node_id: str
    entity_id: str
    enclave: str
    namespace: str
    node_name: str
    topic: str | None = None
    type_name: str | None = None
    type_hash: str | None = None
    qos: QoS | None = None
    gid: bytes = field(default=b"", repr=False)

    @property
    def node(self) -> tuple:
        """What identifies the node it belongs to (its session and node id)."""
        return (self.domain_id, self.zid, self.node_id)

    @property
    def node_fully_qualified_name(self) -> str:
        return node_fully_qualified_name(self.namespace, self.node_name)


def parse_token(key: str) -> Entity:
    """The Entity of an rmw_zenoh liveliness token (as rmw_zenoh's Entity::make reads one);
    ValueError for a key expression that is not one."""
    parts = str(key).split("/")
    if len(parts) < 9 or parts[0] != ADMIN_SPACE or any(not p for p in parts):
        raise ValueError(f"{key!r} is not an rmw_zenoh liveliness token")
    kind = parts[5]
    if kind not in ENTITY_KINDS or not parts[1].isdigit():
        raise ValueError(f"{key!r} is not an rmw_zenoh liveliness token")
    common = dict(key=str(key), kind=kind, domain_id=int(parts[1]), zid=parts[2], node_id=parts[3],
                  entity_id=parts[4], enclave=_demangle(parts[6]), namespace=_demangle(parts[7]),
                  node_name=_demangle(parts[8]), gid=gid_of(str(key)))
    if kind == NODE:
        return Entity(**common)
    if len(parts) < 13:
        raise ValueError(f"{key!r} is an rmw_zenoh {kind} token without its topic, type and QoS")
    return Entity(**common, topic=_demangle(parts[9]), type_name=_demangle(parts[10]),
                  type_hash=_demangle(parts[11]), qos=qos_from_keyexpr(parts[12]))


def _token_key(domain_id, zid, node_id, entity_id, kind, enclave, namespace, name, topic=None):
    key = f"{ADMIN_SPACE}/{domain_id}/{zid}/{node_id}/{entity_id}/{kind}/{_mangle(enclave)}/" \
          f"{_mangle(namespace)}/{_mangle(name)}"
    if topic is not None:
        topic_name, mtype, qos = topic
        key += f"/{_mangle(topic_name)}/{_mangle(mtype.dds_name)}/{_mangle(mtype.type_hash)}/{qos_to_keyexpr(qos)}"
    return key


# Entity ids count per Zenoh session, as rmw_zenoh counts them per context: a token must be unique.
_counters: dict = {}
_counters_lock = threading.Lock()


def _next_id(zid: str) -> int:
    with _counters_lock:
        counter = _counters.setdefault(zid, itertools.count())
        return next(counter)


# ----------------------------------------------------------------------------------------------
# Node, publisher, subscriber


class Ros2Node:
    """A ROS 2 node on a Zenoh session, as rmw_zenoh declares one: its liveliness token (what `ros2
    node list` shows) from construction to close(). `domain_id` None reads ROS_DOMAIN_ID (0 when
    unset); name, namespace and enclave are validated as ROS validates them (ValueError)."""

    def __init__(self, session: zenoh.Session, name: str, namespace: str = "/", domain_id=None, enclave="/"):
        self.session = session
        self.name = validate_node_name(name)
        self.namespace = validate_namespace(namespace)
        self.enclave = validate_namespace(enclave, "enclave")
        self.domain_id = _check_domain_id(domain_id)
        self.zid = str(session.info.zid())
        self.id = _next_id(self.zid)
        self.token_key = _token_key(self.domain_id, self.zid, self.id, self.id, NODE, self.enclave,
                                    self.namespace, self.name)
        self.gid = gid_of(self.token_key)
        self._lock = threading.Lock()
        self._endpoints = []
        self._graph = None
        self._token = session.liveliness().declare_token(self.token_key)
        self.closed = False

    @property
    def fully_qualified_name(self) -> str:
        return node_fully_qualified_name(self.namespace, self.name)

    def resolve(self, topic: str) -> str:
        """The fully qualified name of `topic` for this node ("x", "/x", "~/x", "{node}/x")."""
        return resolve_topic_name(topic, self.name, self.namespace)

    def publisher(self, topic: str, type_name, qos: QoS | None = None) -> "Ros2Publisher":
        """A publisher of `type_name` ("sensor_msgs/msg/JointState" or a MessageType) on `topic`."""
        self._check_open()
        return self._add(Ros2Publisher(self, self.resolve(topic), message_type(type_name), qos or QoS()))

    def subscriber(self, topic: str, type_name, callback, qos: QoS | None = None) -> "Ros2Subscriber":
        """A subscription to `topic`; callback(payload bytes, Attachment or None) on Zenoh's thread for
        every sample (None for a sample without an rmw_zenoh attachment, which rmw_zenoh drops)."""
        self._check_open()
        return self._add(Ros2Subscriber(self, self.resolve(topic), message_type(type_name), callback, qos or QoS()))

    def graph(self) -> "Ros2Graph":
        """The ROS graph of this node's domain (one per node, closed with it)."""
        with self._lock:
            self._check_open()
            if self._graph is None:
                self._graph = Ros2Graph(self.session, self.domain_id)
            return self._graph

    def _add(self, endpoint):
        with self._lock:
            if self.closed:
                endpoint.close()
                self._check_open()
            self._endpoints.append(endpoint)
        return endpoint

    def _check_open(self):
        if self.closed:
            raise RuntimeError(f"node {self.fully_qualified_name} is closed")

    def _endpoint_token(self, kind, topic, mtype, qos):
        entity_id = _next_id(self.zid)
        key = _token_key(self.domain_id, self.zid, self.id, entity_id, kind, self.enclave, self.namespace,
                         self.name, (topic, mtype, qos))
        return key, self.session.liveliness().declare_token(key)

    def close(self):
        """Undeclares every publisher, subscription and token of the node, the node's last."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
            endpoints, self._endpoints = self._endpoints, []
            graph, self._graph = self._graph, None
        for endpoint in endpoints:
            endpoint.close()
        if graph is not None:
            graph.close()
        self._token.undeclare()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _supported(qos: QoS, what: str) -> QoS:
    q = qos.adapted()
    if q.durability != Durability.VOLATILE:
        raise ValueError(f"{what}: only VOLATILE durability is supported (TRANSIENT_LOCAL needs Zenoh's "
                         f"advanced publisher cache), got {q.durability.name}")
    if q.liveliness != Liveliness.AUTOMATIC:
        raise ValueError(f"{what}: rmw_zenoh supports only AUTOMATIC liveliness, got {q.liveliness.name}")
    if q.reliability not in (Reliability.RELIABLE, Reliability.BEST_EFFORT):
        raise ValueError(f"{what}: reliability {q.reliability.name} is not supported")
    return qos


class Ros2Publisher:
    """A ROS 2 publisher: its liveliness token (what `ros2 topic list` and `ros2 topic info -v` show),
    and put() for each CDR payload, with rmw_zenoh's attachment."""

    def __init__(self, node: Ros2Node, topic: str, mtype: MessageType, qos: QoS):
        self.node, self.topic, self.type, self.qos = node, topic, mtype, _supported(qos, topic)
        self.key = data_key(node.domain_id, topic, mtype)
        q = qos.adapted()
        # As rmw_zenoh: reliable delivery for RELIABLE, and only RELIABLE with KEEP_ALL blocks the
        # publisher when the network cannot take its samples; otherwise they are dropped.
        block = q.reliability == Reliability.RELIABLE and q.history == History.KEEP_ALL
        # The token first, as rmw_zenoh declares them: a subscriber that maps a sample's GID to its
        # publisher had better learn of the token before the first sample.
        self.token_key, self._token = node._endpoint_token(PUBLISHER, topic, mtype, qos)
        self.gid = gid_of(self.token_key)
        try:
            self._publisher = node.session.declare_publisher(
                self.key,
                reliability=zenoh.Reliability.RELIABLE if q.reliability == Reliability.RELIABLE
                else zenoh.Reliability.BEST_EFFORT,
                congestion_control=zenoh.CongestionControl.BLOCK if block else zenoh.CongestionControl.DROP)
        except BaseException:
            self._token.undeclare()
            raise
        self._sequence = itertools.count(1)
        self._listeners = []
        self.closed = False

    def put(self, payload, source_timestamp_ns: int | None = None) -> int:
        """Publishes one CDR payload (bytes) with the attachment: the next sequence number (from 1),
        `source_timestamp_ns` (now on the system clock when None) and this publisher's GID. Returns
        the sequence number."""
        sequence = next(self._sequence)
        stamp = time.time_ns() if source_timestamp_ns is None else source_timestamp_ns
        self._publisher.put(payload, attachment=_ATTACHMENT.pack(sequence, stamp, 16, self.gid))
        return sequence

    @property
    def matching(self) -> bool:
        """Whether any Zenoh subscriber (a ROS 2 subscription or anything else) takes this topic's key
        now: a caller may skip encoding while nobody does."""
        return bool(self._publisher.matching_status.matching)

    def on_matching(self, callback):
        """callback(matching: bool) on Zenoh's thread each time `matching` changes, for as long as the
        publisher is open."""
        listener = self._publisher.declare_matching_listener(lambda status: callback(bool(status.matching)))
        self._listeners.append(listener)

    def close(self):
        if self.closed:
            return
        self.closed = True
        for listener in self._listeners:
            listener.undeclare()
        self._token.undeclare()
        self._publisher.undeclare()


class Ros2Subscriber:
    """A ROS 2 subscription: its liveliness token, and callback(payload, attachment) for every sample
    on the topic's key."""

    def __init__(self, node: Ros2Node, topic: str, mtype: MessageType, callback, qos: QoS):
        self.node, self.topic, self.type, self.qos = node, topic, mtype, _supported(qos, topic)
        self.key = data_key(node.domain_id, topic, mtype)
        self._callback = callback
        # The subscriber before its token: a publisher that waits for a matched subscription (which
        # ROS 2 counts from the tokens) before it publishes must find the subscriber there.
        self._subscriber = node.session.declare_subscriber(self.key, self._on_sample)
        self.token_key, self._token = node._endpoint_token(SUBSCRIPTION, topic, mtype, qos)
        self.gid = gid_of(self.token_key)
        self.closed = False

    def _on_sample(self, sample):
        attachment = None
        if sample.attachment is not None:
            try:
                attachment = Attachment.decode(sample.attachment.to_bytes())
            except AttachmentError:
                attachment = None
        self._callback(sample.payload.to_bytes(), attachment)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self._token.undeclare()
        self._subscriber.undeclare()


# ----------------------------------------------------------------------------------------------
# The graph


class _Watch:
    __slots__ = ("entity", "callback", "graph")

    def __init__(self, graph, entity, callback):
        self.graph, self.entity, self.callback = graph, entity, callback

    def cancel(self):
        with self.graph._lock:
            self.graph._watches.discard(self)


class Ros2Graph:
    """The ROS graph of one domain as every rmw_zenoh context sees it: the liveliness tokens under
    `@ros2_lv/<domain>/`, those already there when it starts (Zenoh's liveliness history) and those
    that come and go after. Listeners and watches are called on Zenoh's thread, outside its lock."""

    def __init__(self, session: zenoh.Session, domain_id=None):
        self.domain_id = _check_domain_id(domain_id)
        self._lock = threading.Condition()
        self._entities: dict = {}
        self._listeners: list = []
        self._watches: set = set()
        self._subscriber = session.liveliness().declare_subscriber(
            f"{ADMIN_SPACE}/{self.domain_id}/**", self._on_sample, history=True)

    def _on_sample(self, sample):
        key = str(sample.key_expr)
        try:
            entity = parse_token(key)
        except ValueError:
            return  # not a token of rmw_zenoh's form: rmw_zenoh ignores it too
        alive = sample.kind == zenoh.SampleKind.PUT
        with self._lock:
            if alive:
                self._entities[key] = entity
                gone = []
            else:
                self._entities.pop(key, None)
                gone = [w for w in self._watches
                        if w.entity.key == key or (entity.kind == NODE and w.entity.node == entity.node)]
                self._watches.difference_update(gone)
            listeners = list(self._listeners)
            self._lock.notify_all()
        for listener in listeners:
            listener(alive, entity)
        for watch in gone:
            watch.callback(watch.entity)

    # Queries

    def entities(self, kind: str | None = None) -> list:
        with self._lock:
            return [e for e in self._entities.values() if kind is None or e.kind == kind]

    def nodes(self) -> list:
        return self.entities(NODE)

    def _on_topic(self, kind, topic, mtype):
        mtype = None if mtype is None else message_type(mtype)
        return [e for e in self.entities(kind) if e.topic == topic
                and (mtype is None or (e.type_name, e.type_hash) == (mtype.dds_name, mtype.type_hash))]

    def publishers(self, topic: str, type_name=None) -> list:
        """The live publishers of a fully qualified topic (of that type only, when given)."""
        return self._on_topic(PUBLISHER, topic, type_name)

    def subscribers(self, topic: str, type_name=None) -> list:
        return self._on_topic(SUBSCRIPTION, topic, type_name)

    def publisher_of(self, topic: str, gid: bytes, type_name=None) -> Entity | None:
        """The live publisher of `topic` whose GID is `gid` (a sample's Attachment.gid), or None: not
        (yet) known, or a publisher whose GID is not rmw_zenoh's hash of its token."""
        return next((e for e in self.publishers(topic, type_name) if e.gid == bytes(gid)), None)

    def wait(self, predicate, timeout: float) -> bool:
        """Waits up to `timeout` s until predicate(graph) holds, evaluating it at every change of the
        graph; whether it held."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def wait_for_publisher(self, topic: str, gid: bytes, timeout: float, type_name=None) -> Entity | None:
        """publisher_of, waiting up to `timeout` s for its token: Zenoh may deliver a new publisher's
        first samples before the token it declared first."""
        self.wait(lambda graph: graph.publisher_of(topic, gid, type_name) is not None, timeout)
        return self.publisher_of(topic, gid, type_name)

    def sole_publisher(self, topic: str, type_name=None) -> Entity | None:
        """The only live publisher of `topic`, None when there are none or several: who sent a sample
        whose GID names no token (a client that does not derive its GID as rmw_zenoh does)."""
        found = self.publishers(topic, type_name)
        return found[0] if len(found) == 1 else None

    def node_of(self, entity: Entity) -> Entity | None:
        """The live node token an entity belongs to, or None."""
        return next((e for e in self.nodes() if e.node == entity.node), None)

    def is_alive(self, entity: Entity) -> bool:
        with self._lock:
            return entity.key in self._entities

    # Notifications

    def add_listener(self, callback):
        """callback(alive: bool, entity) for every token that appears (already there included) or
        goes from now on; returns a function that removes it."""
        with self._lock:
            self._listeners.append(callback)

        def remove():
            with self._lock:
                if callback in self._listeners:
                    self._listeners.remove(callback)

        return remove

    def watch(self, entity: Entity, on_gone) -> _Watch:
        """on_gone(entity) once, when the entity's token goes or its node's does (whichever first); at
        once, on the caller's thread, when its token is not alive now. Returns a handle to cancel()."""
        watch = _Watch(self, entity, on_gone)
        with self._lock:
            alive = entity.key in self._entities
            if alive:
                self._watches.add(watch)
        if not alive:
            on_gone(entity)
        return watch

    def close(self):
        self._subscriber.undeclare()

