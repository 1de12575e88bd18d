"""A ROS 2 peer that nobody here wrote, for the tests: zenoh-ros2-sdk (PyPI), a Python client of ROS 2 over
Zenoh in rmw_zenoh's conventions, connected to one Zenoh endpoint. It subscribes (decoding with its
own CDR reader, rosbags) and publishes as a ROS 2 node would, and it reads the ROS graph from the
liveliness tokens as `ros2 topic list` does.

Its message definitions come from the .msg files in ros2_interfaces/ beside this file (Jazzy's),
never from the network: the SDK would otherwise clone the ROS 2 interface repositories. The SDK
computes the type hashes it puts in its keys from those files itself, so a peer that receives what
torvane publishes also agrees with torvane's type hashes.

The SDK is imported when a peer is made, not with this module: it is slow to import in the VM.
"""

import logging
import os
import threading
import time
from pathlib import Path

INTERFACES = Path(__file__).resolve().parent / "ros2_interfaces"
HANG_GUARD = 30.0  # seconds; only catches a hang, never measures speed

_env_lock = threading.Lock()


class _SdkErrors(logging.Handler):
    """What the SDK logs as an error (a payload it could not decode, a query that failed): it
    catches those itself, so a peer would otherwise only see nothing arrive."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


class Collector:
    """The messages of one subscription, as plain values, in arrival order."""

    def __init__(self, peer, convert):
        self._peer, self._convert = peer, convert
        self._cond = threading.Condition()
        self.messages = []
        self._subscriber = None

    def _add(self, message):
        with self._cond:
            self.messages.append(self._convert(message))
            self._cond.notify_all()

    def wait(self, count=1, timeout=HANG_GUARD) -> list:
        """The first `count` messages, once they are there; AssertionError after `timeout` s, or
        as soon as the SDK reported an error."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.messages) < count:
                if self._peer.errors.messages:
                    raise AssertionError(f"zenoh-ros2-sdk: {self._peer.errors.messages}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.messages)} of {count} messages within {timeout} s")
                self._cond.wait(min(left, 0.5))
            return list(self.messages[:count])

    def close(self):
        """Ends the subscription and its tokens (the peer's close() does too)."""
        self._subscriber.close()


def plain(message):
    """A message the SDK decoded (rosbags' dataclasses and numpy arrays) as dicts, lists and
    numbers."""
    if hasattr(message, "__dataclass_fields__"):
        return {name: plain(getattr(message, name)) for name in message.__dataclass_fields__
                if name != "__msgtype__"}
    if hasattr(message, "tolist"):
        return message.tolist()
    if isinstance(message, (list, tuple)):
        return [plain(item) for item in message]
    return message


def joint_state(message) -> dict:
    """A decoded sensor_msgs/msg/JointState as the fields a test looks at."""
    m = plain(message)
    stamp = m["header"]["stamp"]
    return {"stamp_ns": stamp["sec"] * 1_000_000_000 + stamp["nanosec"], "frame_id": m["header"]["frame_id"],
            "name": m["name"], "position": m["position"], "velocity": m["velocity"], "effort": m["effort"]}


class PeerPublisher:
    def __init__(self, sdk_publisher):
        self._publisher = sdk_publisher
        self._matched = threading.Event()
        zenoh_publisher = sdk_publisher.pub
        self._listener = zenoh_publisher.declare_matching_listener(
            lambda status: self._matched.set() if status.matching else self._matched.clear())
        if zenoh_publisher.matching_status.matching:
            self._matched.set()

    @property
    def key(self) -> str:
        return self._publisher.keyexpr

    def wait_for_subscriber(self, timeout=HANG_GUARD):
        """Returns once a subscriber takes this topic's key (what is published before may be lost)."""
        if not self._matched.wait(timeout):
            raise AssertionError(f"nobody subscribed to {self.key} within {timeout} s")

    def publish(self, **fields):
        self._publisher.publish(**fields)

    def close(self):
        """Ends the publisher and its tokens (the peer's close() does too)."""
        if self._listener is not None:
            self._listener.undeclare()
            self._listener = None
            self._publisher.close()


class Ros2Peer:
    """zenoh-ros2-sdk on a Zenoh peer session that connects to `endpoint` (e.g. "tcp/127.0.0.1:7447")
    and to nothing else (no scouting, no listening). One at a time in a process: the SDK keeps one
    session for the whole process. close() ends every token it declared, and its session."""

    def __init__(self, endpoint: str, domain_id: int = 0, node_name: str = "torvane_test_peer"):
        from zenoh_ros2_sdk import message_registry, session

        if session.ZenohSession._instance is not None:
            raise RuntimeError("zenoh-ros2-sdk keeps one session a process: close the other Ros2Peer first")
        self.domain_id, self.node_name = domain_id, node_name
        self.errors = _SdkErrors()
        logging.getLogger("zenoh_ros2_sdk").addHandler(self.errors)
        # Definitions from the repository only: a type the files lack is an error, never a download.
        message_registry._registry = message_registry.MessageRegistry(str(INTERFACES))
        message_registry.get_repository_for_package = _no_download
        message_registry.clone_to_cache = _no_download
        override = ";".join([
            'mode="peer"', f'connect/endpoints=["{endpoint}"]', "listen/endpoints=[]",
            "scouting/multicast/enabled=false", "scouting/gossip/enabled=false"])
        with _env_lock:
            saved = {name: os.environ.get(name) for name in ("ZENOH_CONFIG_OVERRIDE", "ZENOH_SESSION_CONFIG_URI")}
            os.environ["ZENOH_CONFIG_OVERRIDE"] = override
            os.environ.pop("ZENOH_SESSION_CONFIG_URI", None)
            try:
                self._session = session.ZenohSession.get_instance()
            finally:
                for name, value in saved.items():
                    if value is None:
                        os.environ.pop(name, None)
                    else:
                        os.environ[name] = value
        self._endpoints = []

    def subscribe(self, topic: str, type_name: str, convert=plain) -> Collector:
        """Collects every message of `topic` as the SDK decodes it, converted by `convert`."""
        from zenoh_ros2_sdk import ROS2Subscriber

        collector = Collector(self, convert)
        collector._subscriber = ROS2Subscriber(
            topic, type_name, collector._add, node_name=f"{self.node_name}_sub{len(self._endpoints)}",
            domain_id=self.domain_id)
        self._endpoints.append(collector)
        return collector

    def subscribe_joint_states(self, topic: str = "/joint_states") -> Collector:
        return self.subscribe(topic, "sensor_msgs/msg/JointState", convert=joint_state)

    def publisher(self, topic: str, type_name: str, rmw_zenoh_gid: bool = False) -> PeerPublisher:
        """A publisher of the SDK's. The SDK draws a publisher's GID at random; `rmw_zenoh_gid` gives it
        the GID rmw_zenoh_cpp would, the hash of the token the SDK declared for it, so that a receiver
        can tell which token sent a sample as it can for rmw_zenoh_cpp's publishers."""
        from zenoh_ros2_sdk import ROS2Publisher

        publisher = ROS2Publisher(
            topic, type_name, node_name=f"{self.node_name}_pub{len(self._endpoints)}", domain_id=self.domain_id)
        if rmw_zenoh_gid:
            from torvane_tools.rmw_zenoh import gid_of

            publisher.publisher_gid = gid_of(_sdk_publisher_token(publisher))
        wrapper = PeerPublisher(publisher)
        self._endpoints.append(wrapper)
        return wrapper

    def publish_float64_multi_array(self, topic: str, data, wait=True, rmw_zenoh_gid=False) -> PeerPublisher:
        """Publishes one std_msgs/msg/Float64MultiArray (an empty layout) on a publisher of its own,
        once a subscriber takes it when `wait`. The publisher stays until close()."""
        import numpy

        publisher = self.publisher(topic, "std_msgs/msg/Float64MultiArray", rmw_zenoh_gid)
        if wait:
            publisher.wait_for_subscriber()
        layout = self._session.register_message_type(None, "std_msgs/msg/MultiArrayLayout")
        publisher.publish(layout=layout(dim=[], data_offset=0), data=numpy.asarray(data, dtype=numpy.float64))
        return publisher

    def topics(self) -> dict:
        """`ros2 topic list -t` as the SDK reads the graph: {topic: [type, ...]}."""
        from zenoh_ros2_sdk import get_topic_names_and_types

        return dict(get_topic_names_and_types(domain_id=self.domain_id))

    def topic_info(self, topic: str):
        """`ros2 topic info -v` as the SDK reads the graph (its TopicInfo), or None."""
        from zenoh_ros2_sdk import get_topic_info

        return get_topic_info(topic, domain_id=self.domain_id, verbose=True)

    def close(self):
        endpoints, self._endpoints = self._endpoints, []
        for endpoint in endpoints:
            endpoint.close()
        self._session.close()
        logging.getLogger("zenoh_ros2_sdk").removeHandler(self.errors)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _sdk_publisher_token(publisher) -> str:
    """The key of the liveliness token the SDK declared for a publisher, built by the SDK's own code
    from the same fields."""
    from zenoh_ros2_sdk.entity import EndpointEntity, EntityKind, NodeEntity
    from zenoh_ros2_sdk.keyexpr import endpoint_liveliness_keyexpr

    node = NodeEntity(domain_id=publisher.domain_id, session_id=publisher.session_mgr.session_id,
                      node_id=publisher.node_id, node_name=publisher.node_name, namespace=publisher.namespace)
    return endpoint_liveliness_keyexpr(EndpointEntity(
        node=node, entity_id=publisher.entity_id, kind=EntityKind.PUBLISHER, name=publisher.topic,
        dds_type_name=publisher.dds_type_name, type_hash=publisher.type_hash, qos=publisher.qos))


def _no_download(*args, **kwargs):
    raise LookupError(f"not among the message definitions in {INTERFACES}: {args}")
