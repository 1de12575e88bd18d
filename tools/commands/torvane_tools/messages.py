"""The torvane_msgs message types, from the ROS 2 interface package that ships with the
commands (ros2/torvane_msgs: msg/*.msg, package.xml, CMakeLists.txt for rosidl).

Those .msg files are the types' one source: a record carries each type's definition in
the ros2msg form MCAP stores (the type's fields, then each type it depends on after a
line of "=" and "MSG: <type>"), and ROS 2 builds the same files into its own types, so
the two cannot drift apart. Whole-line comments of a .msg file say what the message is
for whoever reads the file; the definition leaves them out and keeps the fields as they
are written, their units in the comments after them.
"""

from functools import cache
from importlib.resources import files

PACKAGE = "torvane_msgs"
SEPARATOR = "=" * 80
# The standard types the torvane_msgs types use, as ROS 2 defines them.
STANDARD = {
    "std_msgs/Header": "builtin_interfaces/Time stamp\nstring frame_id\n",
    "builtin_interfaces/Time": "int32 sec\nuint32 nanosec\n",
}
PRIMITIVES = frozenset({
    "bool", "byte", "char", "float32", "float64", "int8", "uint8", "int16", "uint16", "int32", "uint32",
    "int64", "uint64", "string", "wstring"})


def package_path():
    """The ROS 2 package's folder in the installed commands (a Traversable; a path on disk
    when installed as files, as pip does)."""
    return files("torvane_tools") / "ros2" / PACKAGE


def message_types() -> list[str]:
    """Every torvane_msgs type, e.g. "torvane_msgs/msg/SetTorque", by name."""
    return sorted(f"{PACKAGE}/msg/{entry.name[:-4]}" for entry in (package_path() / "msg").iterdir()
                  if entry.name.endswith(".msg"))


@cache
def _fields(type_name: str) -> str:
    """The fields of a type as its .msg file writes them (or ROS 2's own, for the standard
    types), comment lines and blank lines left out."""
    if type_name in STANDARD:
        return STANDARD[type_name]
    package, kind, name = _parts(type_name)
    if package != PACKAGE or kind != "msg":
        raise KeyError(f"{type_name} is not a torvane_msgs message or a standard type it uses")
    try:
        text = (package_path() / "msg" / f"{name}.msg").read_text(encoding="utf-8")
    except FileNotFoundError:
        raise KeyError(f"no torvane_msgs type {name}") from None
    lines = [line.rstrip() for line in text.splitlines()]
    return "".join(f"{line}\n" for line in lines if line.strip() and not line.lstrip().startswith("#"))


def _parts(type_name):
    parts = type_name.split("/")
    if len(parts) == 2:
        return parts[0], "msg", parts[1]
    if len(parts) == 3:
        return tuple(parts)
    raise KeyError(f"{type_name} is not a message type's name")


def _dependencies(type_name, found):
    """The types a type's fields use, depth first in the order of the fields, as ROS 2
    writes them after a definition; each once."""
    package = _parts(type_name)[0]
    for line in _fields(type_name).splitlines():
        field_type = line.split()[0].split("[")[0].split("<=")[0]
        if field_type in PRIMITIVES:
            continue
        if "/" not in field_type:
            field_type = f"{package}/{field_type}"  # a type of the same package
        if field_type not in found:
            found.append(field_type)
            _dependencies(field_type, found)
    return found


@cache
def definition(type_name: str) -> str:
    """The ros2msg definition of a torvane_msgs type, e.g. "torvane_msgs/msg/SetTorque", as
    an MCAP file stores it: its fields, then every type they use. KeyError for a type
    that is not there."""
    text = _fields(type_name)
    for dependency in _dependencies(type_name, []):
        text += f"{SEPARATOR}\nMSG: {dependency}\n{_fields(dependency)}"
    return text


def definitions() -> dict[str, str]:
    """Every torvane_msgs type's definition, by the type's name."""
    return {type_name: definition(type_name) for type_name in message_types()}
