"""torvane-bridge's command line: what it takes, the Zenoh session it opens, and the start."""

import argparse
import errno
import json
import math
import os
import re
import signal
import sys

from torvane_tools.bridge.failures import FAILED
from torvane_tools.bridge.inputs import Refused
from torvane_tools.bridge.stderr_lines import STOP_SIGNALS, LibraryLines, OwnLines
from torvane_tools.protocol import NO_SOCKETCAN

ZENOH_REQUIREMENT = "eclipse-zenoh==1.10.2"
MODES = ("position", "velocity", "torque")
MOTOR_IDS = (0, 1)  # what a MotorController drives: node id and record index at once
DEFAULT_COMMAND_TIMEOUT_MS = 100.0
BAD_INPUT = 2


# ---------------------------------------------------------------- command line

def motor_id(text: str) -> int:
    try:
        number = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a node id") from None
    if number not in MOTOR_IDS:
        raise argparse.ArgumentTypeError(
            f"node {number} cannot be a motor: a MotorController drives the axes with node ids 0 and 1")
    return number


def positive_ms(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of milliseconds") from None
    if not 0.0 < value <= 3_600_000.0:
        raise argparse.ArgumentTypeError(f"{text} ms is not a timeout: more than 0, at most an hour")
    return value


def rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a rate in Hz") from None
    if not 0.0 <= value < math.inf:
        raise argparse.ArgumentTypeError(f"{text} is not 0 or a positive rate")
    return value


def key_prefix(text: str) -> str:
    chunks = text.split("/")
    if not text or any(not chunk or set(chunk) & set("*$?#") for chunk in chunks):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a prefix: chunks separated by '/', none empty, no '*', '$', '?' or '#'")
    return text


EPILOG = """\
keys (PREFIX/... ; JSON payloads):
  PREFIX/<node>/telemetry  out  one object per encoder estimate the bus carries for that node
                                (at most --telemetry-hz per node when given): position (turns),
                                velocity (turns/s), torque_estimate (Nm), iq_setpoint and
                                iq_measured (A), fet_temperature and motor_temperature (degC),
                                bus_voltage (V), bus_current (A), axis_state (name), axis_error
                                (bit field), stamp (s, wall clock, when the frame was received)
  PREFIX/command           in   {"kp": [8, 8], "position_setpoint": [0.5, -0.5], ...}: MotorCommand
                                fields, one value per motor in --motors order; the keys given
                                replace those of the running command; at most 4096 bytes
  PREFIX/<node>/state      in   "CLOSED_LOOP_CONTROL", "IDLE" or "CLEAR_ERRORS"
  PREFIX/stop              in   any value: every motor IDLE, the loop stopped until a
                                CLOSED_LOOP_CONTROL request
  PREFIX/events            out  {"event": KIND, "message": ..., "stamp": ...}: refused input,
                                timeouts, stops, state requests sent, idles confirmed or not by
                                the heartbeats, the bridge's own failures, the library's lines
  PREFIX/alive             liveliness token while the bridge runs
  PREFIX/clients/NAME      liveliness token of a commanding client, which puts its commands
                                and CLOSED_LOOP_CONTROL requests with the attachment NAME

ROS 2 (--ros2; rmw_zenoh's keys in domain ROS_DOMAIN_ID, topics in --ros2-namespace; docs/ros2.md):
  joint_states             out  sensor_msgs/msg/JointState: every motor, per round of estimates;
                                names from --joint; rad, rad/s, Nm
  /diagnostics             out  diagnostic_msgs/msg/DiagnosticArray: each drive's axis state and
                                errors, and the bus's health, every second and on a change
  forward_position_controller/commands, forward_velocity_controller/commands,
  forward_effort_controller/commands
                           in   std_msgs/msg/Float64MultiArray: one value per motor in
                                joint_states' order; rad, rad/s, Nm
  ~/gains/kp, ~/gains/kd, ~/gains/stiffness, ~/gains/damping, ~/gains/velocity_integrator
                           in   std_msgs/msg/Float64MultiArray: one gain per motor, per radian
  ~/axis_state             in   std_msgs/msg/String: CLOSED_LOOP_CONTROL, IDLE or CLEAR_ERRORS
                                for every motor
  A request is taken while its publisher's liveliness token lives; its loss idles the motors
  as a client's does.

safety:
  The loop and the emergency stop stay in the native controller. With the loop running or
  any motor reporting CLOSED_LOOP_CONTROL, no accepted command for --command-timeout-ms,
  or the loss of the last commanding client's token, idles every motor and stops the loop.
  Commands and CLOSED_LOOP_CONTROL requests are taken only from a client that holds its
  token (--allow-anonymous: from any, said on the events). A failure of the bridge's own
  idles every motor; one it cannot carry on from ends it in the emergency stop. SIGINT,
  SIGTERM, SIGHUP and SIGQUIT are the library's emergency stop: every motor IDLE, exit status
  the signal's number.

examples:
  torvane-bridge can0 --motors 0 1 --mode position --prefix robot/left --listen tcp/0.0.0.0:7447
  torvane-bridge vcan0 --motors 0 1 --mode torque --prefix robot/left --zenoh-config bridge.json5
  torvane-bridge can0 --motors 0 1 --mode position --prefix robot/left --listen tcp/0.0.0.0:7447 \\
      --ros2 --joint 0=left_hip --joint 1=left_knee
"""


class OneLineParser(argparse.ArgumentParser):
    """A bad command line is one line, in the bridge's words, not the usage and then the error."""

    def error(self, message):
        self.exit(BAD_INPUT, f"{self.prog}: {message} ({self.prog} --help shows every option)\n")


def parse_args(argv=None):
    parser = OneLineParser(
        prog="torvane-bridge",
        description="One CAN bus of ODrives on Zenoh: telemetry out, commands in, the control loop and the "
                    "emergency stop kept on this computer (docs/bridge.md).",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("interface", metavar="IFACE", help="SocketCAN interface, e.g. can0")
    parser.add_argument("--motors", type=motor_id, nargs="+", required=True, metavar="NODE",
                        help="the motors' node ids, 0 and/or 1; command lists follow this order")
    parser.add_argument("--mode", choices=sorted(MODES), required=True, help="the controller's control mode")
    parser.add_argument("--prefix", type=key_prefix, required=True,
                        help="Zenoh key prefix of this bus, e.g. robot/left")
    parser.add_argument("--command-timeout-ms", type=positive_ms, default=DEFAULT_COMMAND_TIMEOUT_MS, metavar="MS",
                        help="idle every motor after this long without a command while the loop runs or a motor "
                             "is in closed loop (default: %(default)g)")
    parser.add_argument("--allow-anonymous", action="store_true",
                        help="take commands and CLOSED_LOOP_CONTROL requests from clients that hold no liveliness "
                             "token (default: refused); their loss is noticed only by the command timeout")
    parser.add_argument("--telemetry-hz", type=rate, default=0.0, metavar="HZ",
                        help="publish at most this many telemetry samples per node and second (default: 0, every "
                             "encoder estimate)")
    ros2 = parser.add_argument_group("ROS 2")
    ros2.add_argument("--ros2", action="store_true",
                      help="also speak ROS 2 over rmw_zenoh: joint_states, /diagnostics, forward command "
                           "controllers' topics (domain: ROS_DOMAIN_ID, default 0)")
    ros2.add_argument("--ros2-namespace", default="/", metavar="NS",
                      help="the namespace of the node and its topics (default: %(default)s)")
    ros2.add_argument("--ros2-node", default="torvane_bridge", metavar="NAME",
                      help="the node's name (default: %(default)s)")
    ros2.add_argument("--joint", type=joint_name, action="append", default=[], metavar="NODE=NAME",
                      help="the joint name of a motor in joint_states (default: node<N>; repeatable)")
    ros2.add_argument("--frame-id", default="base_link", metavar="ID",
                      help="joint_states' header.frame_id (default: %(default)s)")
    zenoh_options = parser.add_argument_group("Zenoh")
    zenoh_options.add_argument("--listen", type=endpoint("--listen"), action="append", default=[],
                               metavar="ENDPOINT",
                               help="listen on this endpoint, e.g. tcp/0.0.0.0:7447 (repeatable)")
    zenoh_options.add_argument("--connect", type=endpoint("--connect"), action="append", default=[],
                               metavar="ENDPOINT",
                               help="connect to this endpoint, e.g. tcp/192.168.1.10:7447 (repeatable)")
    zenoh_options.add_argument("--zenoh-config", metavar="FILE",
                               help="Zenoh configuration file (JSON5) for anything else: mode, scouting, TLS, access "
                                    "control; --listen and --connect replace its endpoints of their kind")
    opts = parser.parse_args(argv)
    if len(set(opts.motors)) != len(opts.motors):
        parser.error("--motors names a node twice")
    joints = dict(opts.joint)
    if len(joints) != len(opts.joint):
        parser.error("--joint names a node twice")
    strangers = sorted(set(joints) - set(opts.motors))
    if strangers:
        parser.error(f"--joint {strangers[0]}=...: node {strangers[0]} is not among --motors")
    if len(set(joints.values())) != len(joints):
        parser.error("--joint gives two motors the same name")
    opts.joints = {node: joints.get(node, f"node{node}") for node in opts.motors}
    if opts.joint and not opts.ros2:
        parser.error("--joint names joints for ROS 2: give --ros2 too")
    if opts.ros2:
        try:
            from torvane_tools.rmw_zenoh import validate_namespace, validate_node_name
        except ImportError:
            pass  # without Zenoh, main() says how to install it
        else:
            try:
                opts.ros2_node = validate_node_name(opts.ros2_node)
                opts.ros2_namespace = validate_namespace(opts.ros2_namespace)
            except ValueError as error:
                parser.error(f"--ros2: {error}")
    domain = os.environ.get("ROS_DOMAIN_ID", "").strip() or "0"
    if opts.ros2 and (not domain.isdigit() or int(domain) > 232):
        parser.error(f"ROS_DOMAIN_ID={domain!r} is not a ROS 2 domain: 0 to 232")
    opts.ros_domain = int(domain) if domain.isdigit() else 0
    return opts


def joint_name(text: str):
    node, equals, name = text.partition("=")
    if not equals or not name or not name.isprintable():
        raise argparse.ArgumentTypeError(f"{text!r} is not NODE=NAME, e.g. 0=left_hip")
    return motor_id(node), name


# Zenoh's locators: PROTOCOL/ADDRESS[?METADATA][#CONFIG]; those of the IP protocols have a port.
ENDPOINT = re.compile(r"(?P<protocol>[a-z0-9-]+)/(?P<address>[^?#]+)(\?[^#]*)?(#.*)?")
IP_ADDRESS = re.compile(r"(?P<host>\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9_.-]+):(?P<port>[0-9]{1,5})")
IP_PROTOCOLS = {"tcp", "udp", "tls", "quic", "ws"}
OTHER_PROTOCOLS = {"unixsock-stream", "unixpipe", "serial", "vsock"}
RUST_LOCATION = re.compile(r"\s+at\s+\S+\.rs:\d+\.?")
RUST_OS_ERROR = re.compile(r'\[?Os \{ code: \d+, kind: \w+, message: "((?:[^"\\]|\\.)*)" \}\]?')


def endpoint(option: str):
    """An argparse type for --listen and --connect: the endpoint, or a line that shows a right one."""
    example = "tcp/0.0.0.0:7447" if option == "--listen" else "tcp/192.168.1.10:7447"

    def check(text: str) -> str:
        found = ENDPOINT.fullmatch(text)
        protocol = found["protocol"] if found else None
        if protocol in OTHER_PROTOCOLS:
            return text
        ip = IP_ADDRESS.fullmatch(found["address"]) if found and protocol in IP_PROTOCOLS else None
        if ip is None or int(ip["port"]) > 65535:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not an endpoint: PROTOCOL/HOST:PORT with PROTOCOL one of "
                f"{', '.join(sorted(IP_PROTOCOLS))}, e.g. {example}")
        return text
    check.__name__ = "endpoint"
    return check


def zenoh_words(error) -> str:
    """What a Zenoh error says, without the places in Zenoh's own source it names."""
    text = str(error)
    found = re.search(r'msg: "((?:[^"\\]|\\.)*)"', text)
    if found:
        text = found.group(1).replace('\\"', '"')
    text = RUST_LOCATION.sub("", text)
    text = RUST_OS_ERROR.sub(lambda found: found.group(1), text)
    where = re.search(r"-->\s*(\d+):(\d+)", text)
    expected = re.search(r"=\s*(.+)$", text.strip(), re.S)
    if where and expected:  # a JSON5 syntax error drawn over several lines
        text = f"line {where[1]}, column {where[2]}: {expected[1]}"
    return " ".join(text.split()).rstrip(".")


def zenoh_config(zenoh, opts):
    """The session's configuration; Refused with the bridge's own words when it is wrong."""
    example = 'e.g. { mode: "peer", listen: { endpoints: ["tcp/0.0.0.0:7447"] } }'
    if opts.zenoh_config:
        if not os.path.isfile(opts.zenoh_config):
            raise Refused(f"--zenoh-config {opts.zenoh_config}: no such file")
        try:
            config = zenoh.Config.from_file(opts.zenoh_config)
        except zenoh.ZError as error:
            raise Refused(f"--zenoh-config {opts.zenoh_config} is not a Zenoh configuration (JSON5, {example}): "
                          f"{zenoh_words(error)}") from None
    else:
        config = zenoh.Config()
    for key, endpoints in (("listen/endpoints", opts.listen), ("connect/endpoints", opts.connect)):
        if endpoints:
            try:
                config.insert_json5(key, json.dumps(endpoints))
            except zenoh.ZError as error:
                raise Refused(f"{key.split('/')[0]} endpoints {' '.join(endpoints)}: {zenoh_words(error)}") from None
    return config


def session_place(opts) -> str:
    """Where the session was to listen and connect, as the command line and the file said."""
    said = [f"{verb} {' '.join(endpoints)}" for verb, endpoints in (("listening on", opts.listen),
                                                                     ("connecting to", opts.connect)) if endpoints]
    if opts.zenoh_config:
        said.append(f"configured by {opts.zenoh_config}")
    return f" ({', '.join(said)})" if said else ""


def fail(message: str, status: int = FAILED) -> int:
    print(f"torvane-bridge: {message}", file=sys.stderr, flush=True)
    return status


def main(argv=None) -> int:
    opts = parse_args(argv)
    try:
        import zenoh
    except ImportError:
        return fail(f"Zenoh's Python package is not installed: pip install '{ZENOH_REQUIREMENT}', or install torvane "
                    f"with its bridge extra (pip install '.[bridge]' in a clone of torvane)")
    try:
        import torvane
        from torvane_tools.bridge.bridge import Bridge
    except ImportError as error:
        return fail(f"the torvane module cannot be imported ({error}): pip install . in a clone of torvane")
    if os.environ.get("RUST_LOG"):
        zenoh.init_log_from_env_or("error")  # Zenoh's own log, on standard output: why a peer was refused
    try:
        config = zenoh_config(zenoh, opts)
    except Refused as error:
        return fail(str(error), BAD_INPUT)
    except (OSError, ValueError) as error:
        return fail(f"--zenoh-config {opts.zenoh_config}: {error}", BAD_INPUT)
    lines = LibraryLines()
    own_lines = OwnLines(sys.stderr)
    # Only the main thread takes the signals of the emergency stop, and it never waits
    # long in one call: Zenoh's threads (started here; they start the others) and the
    # bridge's own block both. (A sanitizer's runtime, for one, runs a handler only when the
    # thread that got the signal next makes a call it intercepts, which a thread asleep in a
    # futex or a receive may not do for a long time.)
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        session = zenoh.open(config)
        bridge = Bridge(torvane, zenoh, session, opts, lines, own_lines)
    except zenoh.ZError as error:
        return fail(f"cannot open a Zenoh session{session_place(opts)}: {zenoh_words(error)} (an endpoint is an "
                    f"address of this computer to listen on, e.g. tcp/0.0.0.0:7447, or of a router or robot to "
                    f"connect to, e.g. tcp/192.168.1.10:7447; the TLS files of a configuration: docs/bridge.md)")
    except (OSError, RuntimeError) as error:
        session.close()
        text = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        if isinstance(error, OSError) and error.errno == errno.EAFNOSUPPORT:
            text = NO_SOCKETCAN
        return fail(f"cannot open CAN interface {opts.interface}: {text}")
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
    ros = f"; ROS 2 node {bridge.ros2.node_name} in domain {opts.ros_domain}" if bridge.ros2 else ""
    own_lines.say(f"torvane-bridge: {opts.interface} motors {' '.join(map(str, opts.motors))} ({opts.mode} mode) on "
                  f"{opts.prefix}/**; command timeout {opts.command_timeout_ms:g} ms{ros}")
    try:
        bridge.run()
        why = "the bus's reading ended"
    except BaseException as error:  # noqa: BLE001
        why = f"the bus's reading ended with {type(error).__name__}: {error}"
    # Only a failure of the bridge itself gets here (a signal ends the process in the
    # emergency stop): the motors must not keep their last command.
    bridge.failures.emergency_stop(why)
    return FAILED


if __name__ == "__main__":
    sys.exit(main())
