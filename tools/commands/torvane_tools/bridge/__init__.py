"""torvane-bridge: one CAN bus on Zenoh, with the control loop kept on this computer.

It opens the link and one MotorController for the given motors, publishes every encoder
estimate the bus carries as JSON telemetry (and, with --ros2, as ROS 2's joint_states and
diagnostics on rmw_zenoh's keys), and takes commands, state requests and stops from
Zenoh. The 2 ms loop and the emergency stop stay native, in the controller: the network
only carries telemetry out and commands in, and a network that goes quiet idles the
motors. Needs the torvane module and Zenoh's Python package (pip install '.[bridge]'
from a clone). docs/bridge.md and docs/ros2.md are the whole story; `torvane-bridge
--help` the short one.

Where each job is: cli.py (the command line and the start), bridge.py (the parts
assembled, the threads), deadman.py (the running command, who may change it, the
timeout), zenoh_keys.py (the JSON keys), ros2.py (the ROS 2 topics), telemetry.py (the
bus's samples out), idle_watch.py (whether an IDLE was taken), failures.py (the bridge's
own failures), events.py, inputs.py, stderr_lines.py, bus_feeds.py.
"""

from torvane_tools.bridge.cli import main
from torvane_tools.bridge.inputs import library_fields

__all__ = ["library_fields", "main"]
