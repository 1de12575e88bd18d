"""The torvane_msgs types as the ROS 2 interface package that ships with the commands: its
.msg files give the definitions records carry, ROS 2's parsers read them, they describe
the bytes the recorder writes, and both installs carry them."""

import fnmatch
import math
import re
import tomllib
import xml.etree.ElementTree as ElementTree
from dataclasses import fields, is_dataclass
from pathlib import Path

import pytest
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory
from rosbags.typesys import Stores, get_types_from_msg, get_typestore

from torvane_tools import messages, recording
from torvane_tools.protocol import COMMAND_MESSAGES, SET_AXIS_STATE, SET_CONTROL_MODE, TELEMETRY_MESSAGES, arb_id

pytestmark = pytest.mark.host

REPO = Path(__file__).resolve().parent.parent
SOURCE = REPO / "tools" / "commands" / "torvane_tools" / "ros2" / "torvane_msgs"
RECORDED_TYPES = sorted(name for name in recording.DEFINITIONS if name.startswith("torvane_msgs/"))


def msg_file(type_name):
    return messages.package_path() / "msg" / (type_name.rsplit("/", 1)[1] + ".msg")


def test_the_package_holds_every_type_a_record_carries_and_no_other():
    assert messages.message_types() == RECORDED_TYPES


@pytest.mark.parametrize("type_name", RECORDED_TYPES)
def test_definition_from_the_msg_file_equals_the_records(type_name):
    assert messages.definition(type_name) == recording.DEFINITIONS[type_name]


def test_command_types_carry_the_link_encoders_fields_and_units():
    for message in COMMAND_MESSAGES:
        if message.command in (SET_AXIS_STATE, SET_CONTROL_MODE):
            continue  # their own types, with the states' and modes' names
        type_name = recording.COMMAND_TYPES[message.command]
        lines = [line for line in msg_file(type_name).read_text().splitlines() if line and not line.startswith("#")]
        expected = ["std_msgs/Header header", "uint8 node"] + [
            f"float32 {field}" + (f"  # {unit}" if unit else "")
            for field, unit in zip(message.fields, message.units, strict=True)]
        assert lines == expected, type_name


def test_a_type_that_is_not_there_is_a_key_error():
    for name in ("torvane_msgs/msg/NoSuchType", "sensor_msgs/msg/JointState", "SetTorque"):
        with pytest.raises(KeyError):
            messages.definition(name)


@pytest.fixture(scope="module")
def typestore():
    """ROS 2's standard types with the torvane_msgs types read by rosbags from the .msg files."""
    store = get_typestore(Stores.ROS2_JAZZY)
    types = {}
    for type_name in messages.message_types():
        types.update(get_types_from_msg(msg_file(type_name).read_text(), type_name))
    store.register(types)
    return store


def test_rosbags_parses_every_msg_file_to_the_fields_written(typestore):
    for type_name in messages.message_types():
        parsed = get_types_from_msg(msg_file(type_name).read_text(), type_name)[type_name]
        written = [line.split()[1] for line in messages.definition(type_name).split("\n=")[0].splitlines()]
        assert [name for name, _ in parsed[1]] == written, type_name


def plain(value):
    """A decoded message as nested dicts and lists, whichever reader decoded it."""
    if is_dataclass(value):
        return {f.name: plain(getattr(value, f.name)) for f in fields(value) if f.name != "__msgtype__"}
    if hasattr(value, "__slots__"):
        return {name: plain(getattr(value, name)) for name in value.__slots__}
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, (list, tuple, bytes)):
        return [plain(item) for item in value]
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    return value


def test_the_msg_files_describe_the_bytes_the_recorder_writes(tmp_path, typestore):
    """Every torvane_msgs message of a record, read by rosbags with the types from the .msg
    files (not the definitions in the file), equals what the mcap reader decodes from the
    record's own definitions."""
    path = tmp_path / "all.mcap"
    ids = [arb_id(3, message.command) for message in TELEMETRY_MESSAGES + COMMAND_MESSAGES]
    writer = recording.RecordWriter(["can0"], str(path))
    writer.add_frames([(1765000000_000000000 + n * 1000, 0, can_id, 8, bytes(range(1, 9)))
                       for n, can_id in enumerate(ids)])
    writer.add_frames([(1765000000_100000000, 0, 0x2000_0004, 8, bytes.fromhex("0010000000000000"))])
    writer.add_status(1765000000_200000000, len(ids) + 1, 0)
    writer.finish({})
    decoder_factory = DecoderFactory()
    seen = set()
    with open(path, "rb") as stream:
        for schema, channel, message in make_reader(stream).iter_messages():
            if not schema.name.startswith("torvane_msgs/"):
                continue
            from_record = decoder_factory.decoder_for("cdr", schema)(message.data)
            from_files = typestore.deserialize_cdr(message.data, schema.name)
            assert plain(from_files) == plain(from_record), channel.topic
            seen.add(schema.name)
    assert seen == set(RECORDED_TYPES)


def test_the_installed_commands_carry_the_ros2_package():
    """The installed torvane_tools (tools/build installs pip's copy, not this clone's source) holds
    the package as rosidl builds it: every .msg file, named in CMakeLists.txt, and a package.xml
    for torvane_msgs."""
    installed = messages.package_path()
    msg_names = sorted(entry.name for entry in (installed / "msg").iterdir())
    assert msg_names == sorted(entry.name for entry in (SOURCE / "msg").iterdir())
    assert [f"torvane_msgs/msg/{name[:-4]}" for name in msg_names] == RECORDED_TYPES
    cmake = (installed / "CMakeLists.txt").read_text()
    assert re.findall(r'"msg/(\w+\.msg)"', cmake) == msg_names
    assert "rosidl_generate_interfaces(${PROJECT_NAME}" in cmake and "DEPENDENCIES std_msgs" in cmake
    package = ElementTree.fromstring((installed / "package.xml").read_text())
    assert package.findtext("name") == "torvane_msgs"
    assert {element.text for element in package.iter() if element.tag.endswith("depend")} >= {
        "ament_cmake", "rosidl_default_generators", "std_msgs", "rosidl_default_runtime"}
    assert package.findtext("member_of_group") == "rosidl_interface_packages"


def test_the_commands_only_install_names_every_file_of_the_ros2_package():
    """`pip install ./tools/commands` (setuptools) copies only the data its package-data names."""
    config = tomllib.loads((REPO / "tools" / "commands" / "pyproject.toml").read_text())
    patterns = config["tool"]["setuptools"]["package-data"]["torvane_tools"]
    package = SOURCE.parent.parent
    files = [str(path.relative_to(package)) for path in SOURCE.rglob("*") if path.is_file()]
    # setuptools' "*" stays within a folder.
    assert files and all(any(fnmatch.fnmatch(name, pattern) and name.count("/") == pattern.count("/")
                             for pattern in patterns) for name in files), files
