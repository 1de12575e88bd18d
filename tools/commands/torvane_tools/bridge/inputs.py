"""What the bridge takes from the network, as the bridge's Zenoh keys carry it: JSON
commands and state requests, each checked whole before any of it is acted on, and the
library's lines that name a node, for the events."""

import json
import math
import re

COMMAND_FIELDS = ("position_setpoint", "velocity_setpoint", "torque_feedforward", "damping", "velocity_integrator",
                  "stiffness", "kp", "kd")
STATES = ("CLOSED_LOOP_CONTROL", "IDLE", "CLEAR_ERRORS")
FLOAT32_MAX = 3.4028234663852886e38  # a larger value becomes infinity in the records' single precision
# The largest payload read at all. The largest valid command (eight fields, two numbers of
# 24 characters each) is under 700 bytes; anything beyond this is refused before decoding,
# so that no client can hold the interpreter (and with it the timeout) for long.
MAX_PAYLOAD_BYTES = 4096


class Refused(Exception):
    """Input the bridge does not act on; the message says why."""


def _number(value, field: str, index: int) -> float:
    if type(value) is float and -FLOAT32_MAX <= value <= FLOAT32_MAX:  # the common case, NaN excluded
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Refused(f"{field}[{index}] is {json.dumps(value)}, not a number")
    number = float(value)
    if not math.isfinite(number) or abs(number) > FLOAT32_MAX:
        raise Refused(f"{field}[{index}] is {value!r}: values must be finite single-precision numbers")
    return number


def _no_constants(name):
    raise Refused(f"{name} is not a number this bridge takes: values must be finite")


# One decoder for every command (json.loads with options makes a new one per call).
COMMAND_DECODER = json.JSONDecoder(parse_constant=_no_constants)
FIELDS = frozenset(COMMAND_FIELDS)


def parse_command(payload: bytes, motors: list) -> dict:
    """The fields a PREFIX/command payload sets, each a list with one value per motor in
    --motors order; Refused when any part of it is wrong, so that none of it is applied."""
    try:
        command = COMMAND_DECODER.decode(payload.decode("utf-8"))
    except UnicodeDecodeError:
        raise Refused("the command is not UTF-8 text") from None
    except json.JSONDecodeError as error:
        raise Refused(f"the command is not JSON: {error}") from None
    except (ValueError, RecursionError):
        raise Refused("the command is not JSON this bridge can read") from None
    if not isinstance(command, dict):
        raise Refused(f"the command must be a JSON object of MotorCommand fields, not {type(command).__name__}")
    if not FIELDS.issuperset(command):
        unknown = sorted(set(command) - FIELDS)
        raise Refused(f"unknown keys {unknown}: a command takes {list(COMMAND_FIELDS)}")
    fields = {}
    for field, values in command.items():
        if not isinstance(values, list) or len(values) != len(motors):
            raise Refused(f"{field} must be a list of {len(motors)} numbers, one per motor of --motors "
                          f"{' '.join(map(str, motors))}, not {json.dumps(values)[:80]}")
        fields[field] = [_number(value, field, index) for index, value in enumerate(values)]
    return fields


def parse_state(payload: bytes) -> str:
    """The state a PREFIX/<node>/state payload asks for: a JSON string, or the bare word."""
    try:
        text = payload.decode("utf-8").strip()
    except UnicodeDecodeError:
        raise Refused("the state is not UTF-8 text") from None
    try:
        value = json.loads(text)
    except ValueError:
        value = text
    if value not in STATES:
        raise Refused(f"unknown state {json.dumps(value)[:80]}: one of {', '.join(STATES)}")
    return value


def node_of_key(key: str, prefix: str, motors: list) -> int:
    """The node of a PREFIX/<node>/state key; Refused unless it is one of --motors."""
    chunk = key[len(prefix) + 1:].split("/", 1)[0]
    if not chunk.isascii() or not chunk.isdigit() or int(chunk) not in motors:
        raise Refused(f"node {chunk!r} is not among --motors {' '.join(map(str, motors))}")
    return int(chunk)


# The library's lines that name a node it idled, or one whose heartbeat did not answer an
# IDLE (the emergency stop's "ESTOP:" and the feedback guard's "torvane:" forms): the
# `library` event gets that node and why, so that a client need not parse the text. The
# lines' tails carry numbers and advice that may change; what a client keys on is here.
LIBRARY_NODE_LINES = (
    (re.compile(r"torvane: node (\d+) has sent no encoder estimate (?:for \d+ ms|in the \d+ ms the loop waited for "
                r"one): its motor is idled\b"), "no_encoder_estimates"),
    (re.compile(r"(?:ESTOP|torvane): node (\d+) on \S+ still reports CLOSED_LOOP_CONTROL \d+ ms after its IDLE\b"),
     "closed_loop"),
    (re.compile(r"(?:ESTOP|torvane): node (\d+) on \S+ (?:sent no heartbeat in the \d+ ms after its IDLE|has sent no "
                r"heartbeat since the program opened the bus)\b"), "no_heartbeat"),
)


def library_fields(line: str) -> dict:
    """{"node": N, "reason": ...} for a library line of LIBRARY_NODE_LINES; {} for any other."""
    for pattern, reason in LIBRARY_NODE_LINES:
        found = pattern.match(line)
        if found:
            return {"node": int(found[1]), "reason": reason}
    return {}
