"""ROS 2 over Zenoh (torvane_tools.rmw_zenoh, torvane_tools.ros2_cdr), checked against implementations
nobody here wrote: rosbags (Jazzy's message types, their RIHS01 hashes and its CDR reader and
writer), xxhash (XXH3, from which rmw_zenoh derives GIDs), Zenoh's own zenoh-ext serializer (the
attachment), rmw_zenoh's documented tokens, and zenoh-ros2-sdk, a ROS 2 client over Zenoh that
subscribes, publishes and reads the graph on a loopback session (tools/torvane_dev/ros2peer.py).
"""

import queue
import random
import re
import time

import numpy
import pytest
import xxhash
import zenoh
import zenoh.ext
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from zenoh_ros2_sdk.qos import QosDurability, QosHistoryKind, QosProfile, QosReliability
from zenoh_ros2_sdk.utils import ros2_to_dds_type

from torvane_dev.procfs import SANITIZED
from torvane_dev.ros2peer import INTERFACES, Ros2Peer
from torvane_dev.zenohpeer import free_port, open_session
from torvane_tools import rmw_zenoh
from torvane_tools.rmw_zenoh import (
    Attachment,
    AttachmentError,
    Durability,
    History,
    QoS,
    Reliability,
    Ros2Graph,
    Ros2Node,
    gid_of,
    parse_token,
    qos_from_keyexpr,
    qos_to_keyexpr,
    resolve_topic_name,
    validate_namespace,
    validate_node_name,
)
from torvane_tools.ros2_cdr import (
    DIAGNOSTIC_ARRAY,
    FLOAT64_MULTI_ARRAY,
    JOINT_STATE,
    TYPES,
    CdrError,
    DiagnosticStatus,
    decode_float64_multi_array,
    decode_string,
    encode_diagnostic_array,
    encode_joint_state,
)

# Nothing here runs native code of ours: the plain build only.
pytestmark = [pytest.mark.host, pytest.mark.skipif(SANITIZED, reason="no native code of ours")]

HANG_GUARD = 30.0  # seconds; only catches a hang, never measures speed
DOMAIN = 42  # not the default, so that a key or token that ignores the domain shows
JAZZY = get_typestore(Stores.ROS2_JAZZY)


# ----------------------------------------------------------------------------------------------
# Types and their hashes


@pytest.mark.parametrize("name", sorted(TYPES))
def test_type_hash_and_dds_name_are_jazzys(name):
    mtype = TYPES[name]
    assert mtype.type_hash == JAZZY.hash_rihs01(name)
    assert mtype.dds_name == ros2_to_dds_type(name)


INTERFACE_FILES = sorted(p.relative_to(INTERFACES) for p in INTERFACES.glob("*/msg/*.msg"))


@pytest.mark.parametrize("path", INTERFACE_FILES, ids=str)
def test_the_test_peers_msg_files_are_jazzys_definitions(path):
    """The files the peer computes its keys' type hashes from define what Jazzy does."""
    name = f"{path.parts[0]}/msg/{path.stem}"
    parsed = get_types_from_msg((INTERFACES / path).read_text(), name)[name]
    assert parsed == JAZZY.fielddefs[name]


# ----------------------------------------------------------------------------------------------
# CDR: our encoders against rosbags' reader and writer, our decoder against rosbags' writer


def jazzy_joint_state(stamp_ns, frame_id, names, positions, velocities, efforts):
    t = JAZZY.types
    return t["sensor_msgs/msg/JointState"](
        header=t["std_msgs/msg/Header"](stamp=t["builtin_interfaces/msg/Time"](
            sec=stamp_ns // 10**9, nanosec=stamp_ns % 10**9), frame_id=frame_id),
        name=list(names), position=numpy.array(positions, dtype=numpy.float64),
        velocity=numpy.array(velocities, dtype=numpy.float64), effort=numpy.array(efforts, dtype=numpy.float64))


JOINT_STATES = {
    "two-joints": (1_796_969_728_051_274_000, "base_link", ["node0", "node1"], [0.5, -0.5], [1.25, 0.0], [0.1, -2.0]),
    "no-joints": (0, "base_link", [], [], [], []),
    "only-positions": (1_700_000_000_000_000_001, "", ["a"], [3.0], [], []),
    # Names of every length mod 4 shift what follows off alignment; the doubles must still land on 8.
    "odd-names": (5, "odd", ["j", "jo", "joi", "join", "jointé"], [1.0] * 5, [2.0] * 5, [3.0] * 5),
    "not-finite": (1, "x", ["a", "b", "c"], [float("nan"), float("inf"), -float("inf")], [], [0.0, -0.0, 1e-300]),
    "before-1970": (-1_500_000_000, "b", ["a"], [1.0], [1.0], [1.0]),
}


@pytest.mark.parametrize("fields", JOINT_STATES.values(), ids=JOINT_STATES.keys())
def test_joint_state_is_what_rosbags_writes_and_reads(fields):
    ours = encode_joint_state(*fields)
    assert ours == bytes(JAZZY.serialize_cdr(jazzy_joint_state(*fields), JOINT_STATE.name))
    back = JAZZY.deserialize_cdr(ours, JOINT_STATE.name)
    stamp_ns, frame_id, names, positions, velocities, efforts = fields
    assert back.header.stamp.sec * 10**9 + back.header.stamp.nanosec == stamp_ns
    assert (back.header.frame_id, back.name) == (frame_id, names)
    for got, sent in ((back.position, positions), (back.velocity, velocities), (back.effort, efforts)):
        numpy.testing.assert_array_equal(got, numpy.array(sent, dtype=numpy.float64))


def jazzy_diagnostic_array(stamp_ns, frame_id, statuses):
    t = JAZZY.types
    return t["diagnostic_msgs/msg/DiagnosticArray"](
        header=t["std_msgs/msg/Header"](stamp=t["builtin_interfaces/msg/Time"](
            sec=stamp_ns // 10**9, nanosec=stamp_ns % 10**9), frame_id=frame_id),
        status=[t["diagnostic_msgs/msg/DiagnosticStatus"](
            level=s.level, name=s.name, message=s.message, hardware_id=s.hardware_id,
            values=[t["diagnostic_msgs/msg/KeyValue"](key=k, value=v) for k, v in s.values]) for s in statuses])


DIAGNOSTICS = {
    "none": (10**18, "", []),
    "one": (1_796_969_728_100_000_000, "base_link", [
        DiagnosticStatus(DiagnosticStatus.OK, "torvane: can0 node 0", "CLOSED_LOOP_CONTROL", "odrive-0",
                         (("axis_error", "0"), ("bus_voltage", "24.0")))]),
    # The level byte leaves each status' strings off alignment by one; names of each length mod 4.
    "several": (7, "x", [
        DiagnosticStatus(DiagnosticStatus.WARN, "a", "m" * 5, "", ()),
        DiagnosticStatus(DiagnosticStatus.ERROR, "ab", "", "hw", (("k", ""), ("", "v"))),
        DiagnosticStatus(DiagnosticStatus.STALE, "abc", "über", "h" * 7, (("température", "25 °C"),)),
    ]),
}


@pytest.mark.parametrize("fields", DIAGNOSTICS.values(), ids=DIAGNOSTICS.keys())
def test_diagnostic_array_is_what_rosbags_writes_and_reads(fields):
    ours = encode_diagnostic_array(*fields)
    assert ours == bytes(JAZZY.serialize_cdr(jazzy_diagnostic_array(*fields), DIAGNOSTIC_ARRAY.name))
    back = JAZZY.deserialize_cdr(ours, DIAGNOSTIC_ARRAY.name)
    assert [(s.level, s.name, s.message, s.hardware_id, tuple((kv.key, kv.value) for kv in s.values))
            for s in back.status] == [(s.level, s.name, s.message, s.hardware_id, s.values) for s in fields[2]]


@pytest.mark.parametrize("encode, reason", [
    (lambda: encode_joint_state(0, "", ["a", "b"], [1.0]), "1 positions for 2 names"),
    (lambda: encode_joint_state(0, "", ["a"], [], [1.0, 2.0]), "2 velocities for 1 names"),
    (lambda: encode_joint_state(0, "", ["a\x00b"]), "NUL"),
    (lambda: encode_joint_state(0, "base\x00link", []), "NUL"),
    (lambda: encode_joint_state(2**31 * 10**9, "", []), "int32"),
    (lambda: encode_joint_state(1.5, "", []), "nanoseconds"),
    (lambda: encode_joint_state(0, "", ["a"], ["one"]), "sequence of numbers"),
    (lambda: encode_diagnostic_array(0, "", [DiagnosticStatus(256, "a")]), "not a byte"),
    (lambda: encode_diagnostic_array(0, "", [DiagnosticStatus(0, "a", values=(("k\x00", "v"),))]), "NUL"),
], ids=["short-positions", "long-velocities", "nul-in-name", "nul-in-frame", "stamp-too-late", "float-stamp",
        "not-a-number", "level-not-a-byte", "nul-in-key"])
def test_an_encoder_refuses_what_the_type_cannot_carry(encode, reason):
    with pytest.raises(ValueError, match=reason):
        encode()


def jazzy_multi_array(data, dims=(), data_offset=0):
    t = JAZZY.types
    return t["std_msgs/msg/Float64MultiArray"](
        layout=t["std_msgs/msg/MultiArrayLayout"](
            dim=[t["std_msgs/msg/MultiArrayDimension"](label=label, size=size, stride=stride)
                 for label, size, stride in dims], data_offset=data_offset),
        data=numpy.array(data, dtype=numpy.float64))


MULTI_ARRAYS = {
    "two-joints": ([0.5, -0.5], (), 0),
    "empty": ([], (), 0),
    "layout": ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], (("rows", 2, 6), ("cols", 3, 3)), 0),
    # A label of each length mod 4 shifts the data off its 8-byte alignment before the padding.
    "odd-labels": ([7.0], (("", 1, 1), ("a", 1, 1), ("ab", 1, 1), ("abc", 1, 1), ("joints é", 1, 1)), 3),
    "layout-no-data": ([], (("joints", 0, 0),), 9),
    "not-finite": ([float("nan"), float("inf"), -float("inf"), -0.0], (), 0),
    "many": ([i / 7 for i in range(1000)], (("n", 1000, 1000),), 0),
}


@pytest.mark.parametrize("little_endian", [True, False], ids=["little-endian", "big-endian"])
@pytest.mark.parametrize("case", MULTI_ARRAYS.values(), ids=MULTI_ARRAYS.keys())
def test_float64_multi_array_decodes_what_rosbags_writes(case, little_endian):
    data, dims, data_offset = case
    payload = bytes(JAZZY.serialize_cdr(jazzy_multi_array(*case), FLOAT64_MULTI_ARRAY.name,
                                        little_endian=little_endian))
    decoded = decode_float64_multi_array(payload)
    numpy.testing.assert_array_equal(numpy.array(decoded.data, dtype=numpy.float64), numpy.array(data))
    assert [(d.label, d.size, d.stride) for d in decoded.layout.dim] == list(dims)
    assert decoded.layout.data_offset == data_offset


GOOD = bytes(JAZZY.serialize_cdr(jazzy_multi_array([0.5, -0.5], (("joints", 2, 2),)), FLOAT64_MULTI_ARRAY.name))
LE = b"\x00\x01\x00\x00"
BAD_MULTI_ARRAYS = {
    "nothing": (b"", "shorter than"),
    "half-a-header": (b"\x00\x01", "shorter than"),
    "header-only": (LE, "ends inside the length of layout.dim"),
    "xcdr2": (b"\x00\x07\x00\x00" + GOOD[4:], "not plain CDR"),
    "not-cdr": (b"{\"da" + GOOD[4:], "not plain CDR"),
    "dim-count-beyond-the-payload": (LE + b"\xff\xff\xff\x7f" + bytes(8), "claims 2147483647 elements"),
    "data-count-beyond-the-payload": (LE + bytes(8) + b"\x00\x00\x00\x10" + bytes(8), "claims 268435456 elements"),
    "label-length-zero": (LE + b"\x01\x00\x00\x00" + bytes(4) + bytes(16), "length 0"),
    "label-without-nul": (LE + b"\x01\x00\x00\x00" + b"\x02\x00\x00\x00ab" + bytes(18), "NUL"),
    "label-not-utf8": (LE + b"\x01\x00\x00\x00" + b"\x02\x00\x00\x00\xff\x00" + bytes(18), "UTF-8"),
    "label-past-the-end": (LE + b"\x01\x00\x00\x00" + b"\xf0\x00\x00\x00" + bytes(12), "ends inside"),
    "trailing-bytes": (GOOD + bytes(4), "4 bytes after"),
}


@pytest.mark.parametrize("payload, reason", BAD_MULTI_ARRAYS.values(), ids=BAD_MULTI_ARRAYS.keys())
def test_a_malformed_float64_multi_array_is_refused_with_its_reason(payload, reason):
    with pytest.raises(CdrError, match=reason):
        decode_float64_multi_array(payload)


def test_every_truncation_and_corruption_is_refused_or_decoded_never_a_crash():
    # Trailing padding of up to 3 bytes is a writer's right; any shorter payload is refused.
    assert decode_float64_multi_array(GOOD + bytes(3)).data == (0.5, -0.5)
    for end in range(len(GOOD)):
        with pytest.raises(CdrError):
            decode_float64_multi_array(GOOD[:end])
    rng = random.Random(7)
    for _ in range(3000):
        corrupt = bytearray(GOOD)
        for _ in range(rng.randint(1, 4)):
            corrupt[rng.randrange(len(corrupt))] = rng.randrange(256)
        try:
            decoded = decode_float64_multi_array(bytes(corrupt))
        except CdrError:
            continue
        assert len(decoded.data) * 8 <= len(corrupt)


@pytest.mark.parametrize("text", ["CLOSED_LOOP_CONTROL", "", "é ünïcode"])
def test_a_string_decodes_what_rosbags_writes_and_a_broken_one_is_refused(text):
    String = JAZZY.types["std_msgs/msg/String"]
    payload = bytes(JAZZY.serialize_cdr(String(data=text), "std_msgs/msg/String"))
    assert decode_string(payload) == text
    for end in range(9 + len(text.encode())):  # short of the header, the length, the text or its NUL
        with pytest.raises(CdrError):
            decode_string(payload[:end])


# ----------------------------------------------------------------------------------------------
# Names, as ROS validates and expands them


@pytest.mark.parametrize("name", ["torvane_bridge", "_hidden", "a", "N0de", "x" * 255])
def test_a_valid_node_name_is_taken(name):
    assert validate_node_name(name) == name


@pytest.mark.parametrize("name, reason", [
    ("", "empty"), ("0node", "digit"), ("my-node", "letters, digits"), ("a/b", "letters, digits"),
    ("ноды", "letters, digits"), ("x" * 256, "longer than 255"), ("a b", "letters, digits"),
])
def test_an_invalid_node_name_is_refused_with_its_reason(name, reason):
    with pytest.raises(ValueError, match=reason):
        validate_node_name(name)


@pytest.mark.parametrize("namespace, taken", [
    ("/", "/"), ("", "/"), ("/robot", "/robot"), ("robot/left", "/robot/left"), ("/_a/b1", "/_a/b1"),
])
def test_a_namespace_is_taken_as_rcl_takes_it(namespace, taken):
    assert validate_namespace(namespace) == taken


@pytest.mark.parametrize("namespace, reason", [
    ("/robot/", "must not end with '/'"), ("//robot", "'//'"), ("/robot//left", "'//'"), ("/1robot", "digit"),
    ("/ro-bot", "letters, digits"), ("/" + "a" * 245, "longer than 245"),
])
def test_an_invalid_namespace_is_refused_with_its_reason(namespace, reason):
    with pytest.raises(ValueError, match=reason):
        validate_namespace(namespace)


@pytest.mark.parametrize("topic, namespace, resolved", [
    ("joint_states", "/", "/joint_states"),
    ("joint_states", "/robot/left", "/robot/left/joint_states"),
    ("/joint_states", "/robot/left", "/joint_states"),
    ("forward_position_controller/commands", "/", "/forward_position_controller/commands"),
    ("~/gains/kp", "/", "/torvane_bridge/gains/kp"),
    ("~/gains/kp", "/robot", "/robot/torvane_bridge/gains/kp"),
    ("~", "/robot", "/robot/torvane_bridge"),
    ("{node}/status", "/", "/torvane_bridge/status"),
    ("{ns}/status", "/robot", "/robot/status"),
])
def test_a_topic_name_resolves_as_rcl_expands_it(topic, namespace, resolved):
    assert resolve_topic_name(topic, "torvane_bridge", namespace) == resolved


@pytest.mark.parametrize("topic, reason", [
    ("", "empty"), ("joint_states/", "end with '/'"), ("a//b", "'//'"), ("~gains", "'~'"), ("a/~/b", "'~'"),
    ("1abc", "digit"), ("a/2b", "digit"), ("a-b", "letters, digits"), ("{nodes}/x", "unknown substitution"),
    ("{node/x", "unbalanced"), ("/" + "a" * 247, "longer than 247"),
])
def test_an_invalid_topic_name_is_refused_with_its_reason(topic, reason):
    with pytest.raises(ValueError, match=reason):
        resolve_topic_name(topic, "torvane_bridge", "/")


@pytest.mark.parametrize("value, domain", [(None, 0), ("", 0), ("7", 7), (" 12 ", 12)])
def test_the_domain_comes_from_ros_domain_id(monkeypatch, value, domain):
    if value is None:
        monkeypatch.delenv("ROS_DOMAIN_ID", raising=False)
    else:
        monkeypatch.setenv("ROS_DOMAIN_ID", value)
    assert rmw_zenoh.domain_id_from_env() == domain


@pytest.mark.parametrize("value", ["x", "-1", "1.5"])
def test_a_ros_domain_id_that_is_no_domain_is_refused(monkeypatch, value):
    monkeypatch.setenv("ROS_DOMAIN_ID", value)
    with pytest.raises(ValueError, match="ROS_DOMAIN_ID"):
        rmw_zenoh.domain_id_from_env()


# ----------------------------------------------------------------------------------------------
# GIDs, QoS, attachments and tokens, as rmw_zenoh makes them


def test_gid_is_xxh3_128_of_the_token_low_half_first():
    rng = random.Random(3)
    # Every branch of XXH3-128: lengths 0, 1-3, 4-8, 9-16, 17-128, 129-240, and the striped long input
    # across several 1,024-byte blocks.
    for length in [*range(0, 260), 1023, 1024, 1025, 1088, 2048, 2049, 4999]:
        data = bytes(rng.randrange(256) for _ in range(length))
        low, high = rmw_zenoh._xxh3_128(data)
        assert (high << 64) | low == xxhash.xxh3_128_intdigest(data), length
    token = "@ros2_lv/0/8b20917502ee955ac4476e0266340d5c/0/10/MP/%/%/talker/%chatter/std_msgs::msg::dds_::String_/" \
            "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18/::,7:,:,:,,"
    assert gid_of(token) == xxhash.xxh3_128_intdigest(token.encode()).to_bytes(16, "little")


@pytest.mark.parametrize("qos, text", [
    # What rmw_zenoh's own tokens say (docs/design.md, its examples; an rmw_zenoh /rosout publisher).
    (QoS(depth=10), "::,10:,:,:,,"),
    (QoS(depth=7), "::,7:,:,:,,"),
    (QoS(durability=Durability.TRANSIENT_LOCAL, depth=1000, lifespan=(10, 0)), ":1:,1000:,:10,0:,,"),
    (QoS(reliability=Reliability.BEST_EFFORT, depth=5), "2::,5:,:,:,,"),
    (QoS(history=History.KEEP_ALL), "::2,10:,:,:,,"),
    # Depth 0 and system defaults take rmw_zenoh's own defaults: depth 42, reliable, volatile.
    (QoS(reliability=Reliability.SYSTEM_DEFAULT, durability=Durability.SYSTEM_DEFAULT, depth=0), "::,:,:,:,,"),
    (QoS(deadline=(1, 500)), "::,10:1,500:,:,,"),
])
def test_qos_is_written_as_rmw_zenoh_writes_it_and_read_back(qos, text):
    assert qos_to_keyexpr(qos) == text
    assert qos_from_keyexpr(text) == qos.adapted()


@pytest.mark.parametrize("qos", [QoS(), QoS(reliability=Reliability.BEST_EFFORT, depth=1)])
def test_zenoh_ros2_sdk_reads_our_qos_as_we_wrote_it(qos):
    theirs = QosProfile.decode(qos_to_keyexpr(qos))
    assert (theirs.reliability, theirs.durability, theirs.history_kind, theirs.history_depth) == (
        QosReliability(int(qos.reliability)), QosDurability.VOLATILE, QosHistoryKind.KEEP_LAST, qos.depth)


@pytest.mark.parametrize("text", ["", "::,10", "::,10:,:,", "x::,10:,:,:,,", "::,ten:,:,:,,", "9::,10:,:,:,,"])
def test_a_qos_that_is_not_rmw_zenohs_is_refused(text):
    with pytest.raises(ValueError, match="not an rmw_zenoh QoS"):
        qos_from_keyexpr(text)


GID = bytes(range(0xA0, 0xB0))


@pytest.mark.parametrize("sequence, stamp", [(1, 1_796_969_728_051_274_000), (2**63 - 1, 0), (-1, -(2**63))])
def test_the_attachment_is_zenoh_ext_serialization_of_its_three_fields(sequence, stamp):
    ours = Attachment(sequence, stamp, GID).encode()
    assert ours == zenoh.ext.z_serialize((zenoh.ext.Int64(sequence), zenoh.ext.Int64(stamp), GID)).to_bytes()
    assert Attachment.decode(ours) == Attachment(sequence, stamp, GID)
    # Jazzy before rmw_zenoh_cpp 0.2.4: each field behind its name.
    named = zenoh.ext.z_serialize(("sequence_number", zenoh.ext.Int64(sequence), "source_timestamp",
                                   zenoh.ext.Int64(stamp), "source_gid", GID)).to_bytes()
    assert Attachment.decode(named) == Attachment(sequence, stamp, GID)


def named(*items):
    return zenoh.ext.z_serialize(tuple(items)).to_bytes()


@pytest.mark.parametrize("raw", [
    b"", Attachment(1, 2, GID).encode()[:-1], Attachment(1, 2, GID).encode() + b"\x00",
    Attachment(1, 2, GID).encode()[:16] + b"\x0f" + GID,
    named("sequence_number", zenoh.ext.Int64(1), "source_timestamp", zenoh.ext.Int64(2), "source_gid", GID[:15]),
    named("sequence_number", zenoh.ext.Int64(1), "source_gid", GID),
    named("seq", zenoh.ext.Int64(1), "source_timestamp", zenoh.ext.Int64(2), "source_gid", GID),
    b"planner",
], ids=["empty", "short", "long", "gid-length-15", "named-gid-15", "named-missing-field", "named-wrong-key",
        "a-bridge-client-name"])
def test_an_attachment_that_is_not_rmw_zenohs_is_refused(raw):
    with pytest.raises(AttachmentError):
        Attachment.decode(raw)


# Tokens rmw_zenoh itself declared (its docs/design.md): what `ros2` reads from every node.
DOCUMENTED_TOKENS = {
    "@ros2_lv/2/aac3178e146ba6f1fc6e6a4085e77f21/0/0/NN/%/%/listener": dict(
        kind="NN", domain_id=2, zid="aac3178e146ba6f1fc6e6a4085e77f21", node_id="0", entity_id="0", enclave="/",
        namespace="/", node_name="listener", topic=None, qos=None),
    "@ros2_lv/2/8b20917502ee955ac4476e0266340d5c/0/10/MP/%/%/talker/%chatter/std_msgs::msg::dds_::String_/"
    "RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18/::,7:,:,:,,": dict(
        kind="MP", domain_id=2, node_id="0", entity_id="10", namespace="/", node_name="talker", topic="/chatter",
        type_name="std_msgs::msg::dds_::String_",
        type_hash="RIHS01_df668c740482bbd48fb39d76a70dfd4bd59db1288021743503259e948f6b1a18",
        qos=QoS(depth=7).adapted()),
    "@ros2_lv/0/999bf91283606d2068c7524e5badfa6c/0/1/MP/%/%robot1/talker/%rosout/rcl_interfaces::msg::dds_::Log_/"
    "RIHS01_e28ce254ca8abc06abf92773b74602cdbf116ed34fbaf294fb9f81da9f318eac/:1:,1000:,:10,0:,,": dict(
        kind="MP", namespace="/robot1", node_name="talker", topic="/rosout",
        qos=QoS(durability=Durability.TRANSIENT_LOCAL, depth=1000, lifespan=(10, 0)).adapted()),
}


@pytest.mark.parametrize("key", DOCUMENTED_TOKENS, ids=["node", "publisher", "namespaced-publisher"])
def test_rmw_zenohs_own_tokens_are_read_back(key):
    entity = parse_token(key)
    for name, value in DOCUMENTED_TOKENS[key].items():
        assert getattr(entity, name) == value, name
    assert entity.gid == gid_of(key)


@pytest.mark.parametrize("key", [
    "@ros2_lv/0/zid/0/0/NN/%/%", "@ros2_lv/x/zid/0/0/NN/%/%/n", "@ros2_lv/0/zid/0/0/XX/%/%/n",
    "@ros2_lv/0/zid/0/1/MP/%/%/n", "@ros2_lv/0/zid/0/1/MP/%/%/n/%t/T_/RIHS01_x/bad", "robot/left/alive",
    "@ros2_lv/0//0/0/NN/%/%/n",
])
def test_a_key_that_is_not_an_rmw_zenoh_token_is_refused(key):
    with pytest.raises(ValueError):
        parse_token(key)


# ----------------------------------------------------------------------------------------------
# On a Zenoh session: keys and tokens


@pytest.fixture(scope="module")
def network():
    """A listening session of ours, and zenoh-ros2-sdk connected to it (nothing else on either)."""
    endpoint = f"tcp/127.0.0.1:{free_port()}"
    session = open_session(listen=[endpoint])
    peer = Ros2Peer(endpoint, domain_id=DOMAIN)
    yield session, endpoint, peer
    peer.close()
    session.close()


@pytest.fixture
def remote(network):
    """Another session on the network: a remote program's view, and other ROS 2 nodes."""
    session = open_session(connect=[network[1]])
    yield session
    if not session.is_closed():  # a test may have closed it: a program that went
        session.close()


def test_node_publisher_and_subscriber_keys_and_tokens_are_rmw_zenohs(network):
    session = network[0]
    zid = str(session.info.zid())
    with Ros2Node(session, "torvane_bridge", namespace="/robot/left", domain_id=3) as node:
        publisher = node.publisher("joint_states", "sensor_msgs/msg/JointState")
        subscriber = node.subscriber("~/gains/kp", FLOAT64_MULTI_ARRAY, lambda *_: None)
        node_id = re.fullmatch(rf"@ros2_lv/3/{zid}/(\d+)/\1/NN/%/%robot%left/torvane_bridge", node.token_key)[1]
        assert publisher.key == f"3/robot/left/joint_states/sensor_msgs::msg::dds_::JointState_/{JOINT_STATE.type_hash}"
        assert re.fullmatch(
            rf"@ros2_lv/3/{zid}/{node_id}/\d+/MP/%/%robot%left/torvane_bridge/%robot%left%joint_states/"
            rf"sensor_msgs::msg::dds_::JointState_/{JOINT_STATE.type_hash}/::,10:,:,:,,", publisher.token_key)
        assert subscriber.key == "3/robot/left/torvane_bridge/gains/kp/std_msgs::msg::dds_::Float64MultiArray_/" \
                                 f"{FLOAT64_MULTI_ARRAY.type_hash}"
        assert re.fullmatch(
            rf"@ros2_lv/3/{zid}/{node_id}/\d+/MS/%/%robot%left/torvane_bridge/%robot%left%torvane_bridge%gains%kp/"
            rf"std_msgs::msg::dds_::Float64MultiArray_/{FLOAT64_MULTI_ARRAY.type_hash}/::,10:,:,:,,",
            subscriber.token_key)
        entity_ids = {parse_token(k).entity_id for k in (node.token_key, publisher.token_key, subscriber.token_key)}
        assert len(entity_ids) == 3  # each token of a session is its own
        assert (publisher.gid, subscriber.gid, node.gid) == tuple(
            gid_of(k) for k in (publisher.token_key, subscriber.token_key, node.token_key))


@pytest.mark.parametrize("options, reason", [
    (dict(name="torvane-bridge"), "letters, digits"),
    (dict(namespace="/robot/"), "must not end"),
    (dict(enclave="/a//b"), "enclave"),
    (dict(domain_id=-1), "domain id"),
], ids=["node-name", "namespace", "enclave", "domain"])
def test_a_node_refuses_what_ros_would(network, options, reason):
    with pytest.raises(ValueError, match=reason):
        Ros2Node(network[0], **{"name": "torvane_bridge", **options})


@pytest.mark.parametrize("topic, type_name, qos, reason", [
    ("joint states", JOINT_STATE, None, "letters, digits"),
    ("/imu", "sensor_msgs/msg/Imu", None, "no type hash known"),
    ("/x", JOINT_STATE, QoS(durability=Durability.TRANSIENT_LOCAL), "only VOLATILE"),
], ids=["topic", "unknown-type", "transient-local"])
def test_a_publisher_refuses_what_it_cannot_be(network, topic, type_name, qos, reason):
    with Ros2Node(network[0], "torvane_bridge", domain_id=DOMAIN) as node:
        with pytest.raises((ValueError, KeyError), match=reason):
            node.publisher(topic, type_name, qos)


def received(q, count=1):
    return [q.get(timeout=HANG_GUARD) for _ in range(count)]


def test_put_attaches_its_sequence_source_timestamp_and_the_gid_of_its_token(network, remote):
    samples = queue.Queue()
    with Ros2Node(network[0], "torvane_bridge", domain_id=DOMAIN) as node:
        publisher = node.publisher("attachment_probe", JOINT_STATE)
        raw = remote.declare_subscriber(publisher.key, samples.put)
        matched = queue.Queue()
        publisher.on_matching(matched.put)
        if not publisher.matching:
            assert received(matched) == [True]
        before = time.time_ns()
        stamps = [None, 1_234, 2**62]
        for i, stamp in enumerate(stamps):
            assert publisher.put(b"\x00\x01\x00\x00" + bytes([i]), source_timestamp_ns=stamp) == i + 1
        got = received(samples, len(stamps))
        raw.undeclare()
    for i, (sample, stamp) in enumerate(zip(got, stamps, strict=True)):
        assert sample.payload.to_bytes() == b"\x00\x01\x00\x00" + bytes([i])
        attachment = Attachment.decode(sample.attachment.to_bytes())
        assert attachment.sequence_number == i + 1
        assert attachment.gid == gid_of(publisher.token_key)
        if stamp is None:
            assert before <= attachment.source_timestamp_ns <= time.time_ns()
        else:
            assert attachment.source_timestamp_ns == stamp


@pytest.mark.parametrize("attachment", [None, b"planner"], ids=["none", "not-rmw-zenohs"])
def test_a_sample_without_rmw_zenohs_attachment_comes_with_none(network, remote, attachment):
    samples = queue.Queue()
    with Ros2Node(network[0], "torvane_bridge", domain_id=DOMAIN) as node:
        subscriber = node.subscriber("/forward_effort_controller/commands", FLOAT64_MULTI_ARRAY,
                                     lambda payload, attachment: samples.put((payload, attachment)))
        raw = remote.declare_publisher(subscriber.key)
        matched = queue.Queue()
        listener = raw.declare_matching_listener(lambda status: matched.put(status.matching))
        if not raw.matching_status.matching:
            assert received(matched) == [True]
        raw.put(b"payload", attachment=attachment)
        assert received(samples) == [(b"payload", None)]
        listener.undeclare()
        raw.undeclare()


def test_a_publisher_knows_whether_anybody_subscribes(network):
    session, _, peer = network
    changes = queue.Queue()
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        publisher = node.publisher("/matching_probe", JOINT_STATE)
        publisher.on_matching(changes.put)
        assert publisher.matching is False
        subscription = peer.subscribe_joint_states("/matching_probe")
        assert received(changes) == [True] and publisher.matching
        subscription.close()
        assert received(changes) == [False] and not publisher.matching


# ----------------------------------------------------------------------------------------------
# With zenoh-ros2-sdk


@pytest.mark.parametrize("namespace", ["/", "/robot/left"])
def test_a_ros2_subscriber_takes_our_joint_states(network, namespace):
    session, _, peer = network
    with Ros2Node(session, "torvane_bridge", namespace=namespace, domain_id=DOMAIN) as node:
        publisher = node.publisher("joint_states", JOINT_STATE)
        subscription = peer.subscribe_joint_states(publisher.topic)
        changes = queue.Queue()
        publisher.on_matching(changes.put)
        if not publisher.matching:
            assert received(changes) == [True]
        sent = list(JOINT_STATES.values())[:4]
        for fields in sent:
            publisher.put(encode_joint_state(*fields))
        got = subscription.wait(len(sent))
        subscription.close()
    assert got == [dict(stamp_ns=s, frame_id=f, name=n, position=p, velocity=v, effort=e) for s, f, n, p, v, e in sent]


def test_a_ros2_subscriber_takes_our_diagnostics(network):
    session, _, peer = network
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        publisher = node.publisher("/diagnostics", DIAGNOSTIC_ARRAY)
        subscription = peer.subscribe("/diagnostics", DIAGNOSTIC_ARRAY.name)
        changes = queue.Queue()
        publisher.on_matching(changes.put)
        if not publisher.matching:
            assert received(changes) == [True]
        stamp, frame_id, statuses = DIAGNOSTICS["several"]
        publisher.put(encode_diagnostic_array(stamp, frame_id, statuses))
        [got] = subscription.wait(1)
        subscription.close()
    assert got["header"] == {"stamp": {"sec": 0, "nanosec": 7}, "frame_id": "x"}
    assert [(s["level"], s["name"], s["message"], s["hardware_id"],
             tuple((kv["key"], kv["value"]) for kv in s["values"])) for s in got["status"]] == [
        (s.level, s.name, s.message, s.hardware_id, s.values) for s in statuses]


def test_our_subscriber_takes_a_ros2_publishers_commands(network):
    session, _, peer = network
    samples = queue.Queue()
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        node.subscriber("forward_position_controller/commands", FLOAT64_MULTI_ARRAY,
                        lambda payload, attachment: samples.put((payload, attachment)))
        before = time.time_ns()
        publisher = peer.publish_float64_multi_array("/forward_position_controller/commands", [0.5, -0.5])
        [(payload, attachment)] = received(samples)
        publisher.close()
    assert decode_float64_multi_array(payload).data == (0.5, -0.5)
    # The SDK counts from 0 and stamps with time.time() (a float: within a microsecond).
    assert attachment.sequence_number == 0
    assert before - 1_000 <= attachment.source_timestamp_ns <= time.time_ns() + 1_000
    assert len(attachment.gid) == 16


def test_zenoh_ros2_sdk_sees_our_node_topics_types_and_qos(network):
    session, _, peer = network
    expected = {"/robot/joint_states": ["sensor_msgs/msg/JointState"],
                "/diagnostics": ["diagnostic_msgs/msg/DiagnosticArray"],
                "/robot/torvane_bridge/gains/kp": ["std_msgs/msg/Float64MultiArray"]}
    with Ros2Node(session, "torvane_bridge", namespace="/robot", domain_id=DOMAIN) as node:
        node.publisher("joint_states", JOINT_STATE)
        node.publisher("/diagnostics", DIAGNOSTIC_ARRAY, QoS(reliability=Reliability.BEST_EFFORT, depth=1))
        node.subscriber("~/gains/kp", FLOAT64_MULTI_ARRAY, lambda *_: None)
        deadline = time.monotonic() + HANG_GUARD
        while not expected.items() <= peer.topics().items():  # each look is a liveliness query
            assert time.monotonic() < deadline, peer.topics()
        joint_states = peer.topic_info("/robot/joint_states")
        diagnostics = peer.topic_info("/diagnostics")
        gains = peer.topic_info("/robot/torvane_bridge/gains/kp")
    [publisher] = [p for p in joint_states.publishers if p.node_name == "torvane_bridge"]
    assert (publisher.node_namespace, publisher.type_hash) == ("/robot", JOINT_STATE.type_hash)
    qos = QosProfile.decode(publisher.qos)
    assert (qos.reliability, qos.durability, qos.history_kind, qos.history_depth) == (
        QosReliability.RELIABLE, QosDurability.VOLATILE, QosHistoryKind.KEEP_LAST, 10)
    [publisher] = [p for p in diagnostics.publishers if p.node_name == "torvane_bridge"]
    assert QosProfile.decode(publisher.qos).reliability == QosReliability.BEST_EFFORT
    assert [(s.node_name, s.node_namespace) for s in gains.subscribers] == [("torvane_bridge", "/robot")]


# ----------------------------------------------------------------------------------------------
# The graph: who sent a sample, and when it goes


def commands(case):
    """A command topic of each test's own: tokens of a test before may still be going."""
    return f"/{case}/forward_velocity_controller/commands"


@pytest.mark.parametrize("goes", ["publisher", "node", "session"])
def test_a_samples_gid_names_its_publisher_and_node_and_their_loss_is_told(network, remote, goes):
    session, other = network[0], remote
    topic = commands(goes)
    attachments = queue.Queue()
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        graph = node.graph()
        node.subscriber(topic, FLOAT64_MULTI_ARRAY, lambda payload, attachment: attachments.put(attachment))
        commander = Ros2Node(other, "planner", namespace="/ops", domain_id=DOMAIN)
        bystander = Ros2Node(other, "logger", domain_id=DOMAIN)  # another node on the same session
        publisher = commander.publisher(topic, FLOAT64_MULTI_ARRAY)
        bystander.publisher(topic, FLOAT64_MULTI_ARRAY)
        changes = queue.Queue()
        publisher.on_matching(changes.put)
        if not publisher.matching:
            assert received(changes) == [True]
        publisher.put(bytes(JAZZY.serialize_cdr(jazzy_multi_array([1.0, 2.0]), FLOAT64_MULTI_ARRAY.name)))
        [attachment] = received(attachments)
        sender = graph.wait_for_publisher(topic, attachment.gid, HANG_GUARD)
        assert sender is not None and sender.key == publisher.token_key
        assert (sender.node_name, sender.namespace, sender.zid) == ("planner", "/ops", str(other.info.zid()))
        assert graph.wait(lambda g: g.node_of(sender) is not None, HANG_GUARD)
        assert graph.node_of(sender).key == commander.token_key
        # Two publishers: the GID alone tells them apart.
        assert graph.wait(lambda g: len(g.publishers(topic)) == 2, HANG_GUARD)
        assert graph.sole_publisher(topic) is None
        gone = queue.Queue()
        graph.watch(sender, gone.put)
        {"publisher": publisher.close, "node": commander.close, "session": other.close}[goes]()
        assert received(gone) == [sender]
        # Its node's token may go first (a session's tokens go in no set order): its own follows.
        assert graph.wait(lambda g: g.publisher_of(topic, attachment.gid) is None, HANG_GUARD)
        if goes != "session":
            assert [p.node_name for p in graph.publishers(topic)] == ["logger"]


def test_a_publisher_without_rmw_zenohs_gid_is_known_only_as_the_sole_publisher(network):
    session, _, peer = network
    topic = commands("sdk")
    attachments = queue.Queue()
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        graph = node.graph()
        node.subscriber(topic, FLOAT64_MULTI_ARRAY, lambda payload, attachment: attachments.put(attachment))
        publisher = peer.publish_float64_multi_array(topic, [0.25])
        [attachment] = received(attachments)
        assert graph.wait(lambda g: g.sole_publisher(topic) is not None, HANG_GUARD)
        sender = graph.sole_publisher(topic)
        # zenoh-ros2-sdk draws its GIDs at random: no token hashes to it.
        assert graph.publisher_of(topic, attachment.gid) is None
        assert sender.key.startswith(f"@ros2_lv/{DOMAIN}/") and sender.node_name.startswith("torvane_test_peer")
        gone = queue.Queue()
        graph.watch(sender, gone.put)
        publisher.close()
        assert received(gone) == [sender]


def test_the_peer_can_give_its_publisher_rmw_zenohs_gid_which_names_its_token(network):
    session, _, peer = network
    topic = commands("sdk_with_rmw_gid")
    attachments = queue.Queue()
    with Ros2Node(session, "torvane_bridge", domain_id=DOMAIN) as node:
        graph = node.graph()
        node.subscriber(topic, FLOAT64_MULTI_ARRAY, lambda payload, attachment: attachments.put(attachment))
        publisher = peer.publish_float64_multi_array(topic, [0.25], rmw_zenoh_gid=True)
        [attachment] = received(attachments)
        sender = graph.wait_for_publisher(topic, attachment.gid, HANG_GUARD)
        assert sender is not None and sender.node_name.startswith("torvane_test_peer")
        publisher.close()


def test_the_graph_sees_tokens_already_there_and_close_takes_every_one_away(network, remote):
    node = Ros2Node(network[0], "torvane_bridge", namespace="/robot", domain_id=DOMAIN)
    publisher = node.publisher("joint_states", JOINT_STATE)
    subscriber = node.subscriber("~/gains/kd", FLOAT64_MULTI_ARRAY, lambda *_: None)
    ours = {node.token_key, publisher.token_key, subscriber.token_key}
    graph = Ros2Graph(remote, DOMAIN)  # made after the tokens: it learns them from Zenoh's history
    assert graph.wait(lambda g: ours <= {e.key for e in g.entities()}, HANG_GUARD)
    by_key = {e.key: e for e in graph.entities()}
    assert by_key[publisher.token_key] == parse_token(publisher.token_key)
    assert (by_key[subscriber.token_key].topic, by_key[subscriber.token_key].qos) == (
        "/robot/torvane_bridge/gains/kd", QoS().adapted())
    gone = queue.Queue()
    graph.add_listener(lambda alive, entity: gone.put(entity.key) if not alive else None)
    node.close()
    assert set(received(gone, 3)) == ours
    assert not ours & {e.key for e in graph.entities()}
    graph.close()
    with pytest.raises(RuntimeError, match="closed"):
        node.publisher("joint_states", JOINT_STATE)


def test_a_watch_is_told_when_its_entitys_node_goes_first_and_at_once_when_nothing_lives(network, remote):
    graph = Ros2Graph(network[0], DOMAIN)
    zid = str(remote.info.zid())
    node_key = f"@ros2_lv/{DOMAIN}/{zid}/5/5/NN/%/%/planner"
    publisher_key = f"@ros2_lv/{DOMAIN}/{zid}/5/6/MP/%/%/planner/%x/{FLOAT64_MULTI_ARRAY.dds_name}/" \
                    f"{FLOAT64_MULTI_ARRAY.type_hash}/::,10:,:,:,,"
    node_token = remote.liveliness().declare_token(node_key)
    publisher_token = remote.liveliness().declare_token(publisher_key)
    assert graph.wait(lambda g: {node_key, publisher_key} <= {e.key for e in g.entities()}, HANG_GUARD)
    gone = queue.Queue()
    graph.watch(parse_token(publisher_key), gone.put)
    node_token.undeclare()
    assert received(gone) == [parse_token(publisher_key)]
    graph.watch(parse_token(node_key), gone.put)  # already gone: told on the spot
    assert gone.get_nowait() == parse_token(node_key)
    publisher_token.undeclare()
    graph.close()
