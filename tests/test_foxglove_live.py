"""The suite's Foxglove WebSocket client (torvane_dev.foxglove_live) against the Foxglove SDK's own server.

torvane-record --live serves through that server; these tests show that what the client reports is
what the server was given: every message, in order, its payload and log_time intact, at the rate of a
busy bus, on channels advertised before and after the client subscribed, and after a channel goes.
"""

import struct
import threading
import time

import foxglove
import pytest

from torvane_dev.foxglove_live import LiveClient, LiveError, main
from torvane_dev.procfs import SANITIZED

# The live client and the SDK's server hold no code of ours for the sanitizers: plain build only.
pytestmark = [pytest.mark.host, pytest.mark.skipif(SANITIZED, reason="no native code of ours")]

# A message of the kind the recorder serves: CDR, with a ROS 2 message definition as its schema.
SCHEMA = foxglove.Schema(name="torvane_test/msg/Sequenced", encoding="ros2msg", data=b"uint32 seq\nuint8[] data")
# A bus of 1 Mbit/s carries some 16,000 frames a second: the rate the recorder must serve live.
FULL_RATE = 16_000
HANG_GUARD = 60.0


def cdr(seq: int) -> bytes:
    """A Sequenced message in little-endian CDR, of a length that varies with seq, so a shifted frame shows."""
    data = bytes((seq + k) & 0xFF for k in range(seq % 23))
    return b"\x00\x01\x00\x00" + struct.pack("<II", seq, len(data)) + data


@pytest.fixture
def server():
    """A fresh SDK server on a port of the kernel's choosing; it may be restarted with other options."""
    started = []

    def start(**options):
        context = foxglove.Context()
        ws = foxglove.start_server(host="127.0.0.1", port=0, context=context, name="torvane-test", **options)
        started.append(ws)
        return context, f"ws://127.0.0.1:{ws.port}"

    yield start
    for ws in started:
        ws.stop()


def channel(context, topic, **metadata):
    return foxglove.Channel(topic, message_encoding="cdr", schema=SCHEMA, context=context, metadata=metadata)


@pytest.mark.parametrize("keep", [None, 3], ids=["every-payload", "first-and-last-3"])
def test_every_message_arrives_in_order_at_full_rate(server, keep):
    total = FULL_RATE  # one second of a busy bus
    late_every = 16  # the late channel carries one message in 16, from halfway through
    # The server queues the whole run for the client, so that a host too busy to schedule the client
    # for a while delays the messages rather than losing them; how far the client fell behind is
    # measured below against the 1024 the server keeps by default.
    context, url = server(message_backlog_size=2 * total)
    fast = channel(context, "/fast", interface="can0", units="-")
    with LiveClient(url, keep=keep) as live:
        live.wait_subscribed(["/fast"], HANG_GUARD)
        assert live.subprotocol == "foxglove.sdk.v1"
        assert live.server_info["name"] == "torvane-test"

        late = None
        late_sent = []
        most_behind = 0
        started = time.monotonic()
        seq = 0
        while seq < total:
            # Paced to the rate: log what is due, then give the CPU to the server and the client.
            due = min(total, int((time.monotonic() - started) * FULL_RATE) + 1)
            while seq < due:
                fast.log(cdr(seq), log_time=1_000_000_000 + seq * 62_500)
                if late is None and seq == total // 2:
                    # A topic that first shows up on the bus while the stream runs.
                    late = channel(context, "/late", interface="can0", units="rad")
                    live.wait_subscribed(["/late"], HANG_GUARD)
                if late is not None and seq % late_every == 0:
                    late.log(cdr(seq), log_time=2_000_000_000 + seq)
                    late_sent.append(seq)
                seq += 1
            most_behind = max(most_behind, seq - live.messages["/fast"].count)
            time.sleep(0.0005)
        logged = time.monotonic() - started
        assert live.wait_count("/fast", total, HANG_GUARD), live.messages["/fast"].count
        assert live.wait_count("/late", len(late_sent), HANG_GUARD), live.messages["/late"].count
        drained = time.monotonic() - started
    # Behind: logged and not yet received, wherever they were (the server's queue, the sockets' buffers,
    # the client); the SDK's server drops beyond its queue of 1024 (by default) while the sockets are full.
    print(f"{total} messages offered at {total / logged:.0f}/s, all delivered at {total / drained:.0f}/s; "
          f"at most {most_behind} were on their way at once")

    for topic, seqs, times in [
        ("/fast", range(total), [1_000_000_000 + s * 62_500 for s in range(total)]),
        ("/late", late_sent, [2_000_000_000 + s for s in late_sent]),
    ]:
        got = live.messages[topic]
        assert got.count == len(seqs)
        assert list(got.log_times) == times
        expected = [cdr(s) for s in seqs]
        assert got.payloads == (expected if keep is None else expected[:keep] + expected[-keep:])
    assert live.messages["/fast"].channel["metadata"] == {"interface": "can0", "units": "-"}
    assert live.messages["/late"].channel["metadata"] == {"interface": "can0", "units": "rad"}
    assert live.messages["/late"].channel["schemaName"] == "torvane_test/msg/Sequenced"
    assert live.messages["/late"].channel["encoding"] == "cdr"


@pytest.mark.parametrize("topics, subscribed", [
    (None, {"/a", "/b"}),
    (["/b"], {"/b"}),
    (["/b", "/not-served"], {"/b"}),
], ids=["all", "one", "one-served-one-not"])
def test_subscribes_to_the_topics_asked_for(server, topics, subscribed):
    context, url = server()
    channels = {topic: channel(context, topic) for topic in ("/a", "/b")}
    with LiveClient(url, topics) as live:
        live.wait_subscribed(subscribed, HANG_GUARD)
        for seq in range(50):
            for ch in channels.values():
                ch.log(cdr(seq), log_time=seq)
        for topic in subscribed:
            assert live.wait_count(topic, 50, HANG_GUARD)
    assert set(live.messages) == subscribed
    assert {t: list(m.log_times) for t, m in live.messages.items()} == {t: list(range(50)) for t in subscribed}
    if topics is not None and "/not-served" in topics:
        with pytest.raises(LiveError, match="/not-served"):
            live.wait_subscribed(["/not-served"], 0.1)


def test_a_channel_that_goes_and_comes_back(server):
    """An unadvertised channel's subscription ends; the same topic advertised again is subscribed anew.

    Here the SDK's server now and then (up to one time in four) advertises the new channel before it takes
    a subscription to it, and answers 'Unknown channel ID': twenty rounds nearly always meet that, which
    the client must answer by subscribing again, or the topic stays silent."""
    context, url = server()
    rounds = 20
    with LiveClient(url) as live:
        for seq in range(rounds):
            ch = channel(context, "/joint_states", interface=f"can{seq}")
            live.wait_subscribed(["/joint_states"], HANG_GUARD)
            ch.log(cdr(seq), log_time=seq)
            assert live.wait_count("/joint_states", seq + 1, HANG_GUARD)
            ch.close()
            # Unadvertised: the topic is no longer among those confirmed, until it comes back.
            assert live.wait_until(lambda: len(live.unadvertised) == seq + 1, HANG_GUARD)  # noqa: B023
    got = live.messages["/joint_states"]
    assert got.payloads == [cdr(seq) for seq in range(rounds)]
    assert list(got.log_times) == list(range(rounds))
    assert got.channel["metadata"] == {"interface": f"can{rounds - 1}"}
    assert live.unadvertised == ["/joint_states"] * rounds
    print(f"the server refused {live.resubscribed} of {rounds} subscriptions at first")


def test_a_client_that_falls_behind_loses_the_oldest_messages_unannounced(server):
    """What the SDK's server does with a slow client: past message_backlog_size queued it drops the oldest
    and says nothing, so only the log_times (or a sequence in the payloads) show the gap."""
    backlog = 64
    total = 20_000
    context, url = server(message_backlog_size=backlog)
    ch = channel(context, "/can/frames")
    # Large messages, so that the kernel's socket buffers fill and the server's queue has to take the rest.
    padding = bytes(1000)
    with LiveClient(url, keep=0) as live:
        live.wait_subscribed(["/can/frames"], HANG_GUARD)
        with live.stalled():
            for seq in range(total):
                ch.log(cdr(seq) + padding, log_time=seq)
        assert live.wait_count("/can/frames", 1, HANG_GUARD)
        # The newest message always goes into the queue: once it is in, nothing more will come.
        assert live.wait_until(lambda: live.messages["/can/frames"].log_times[-1] == total - 1, HANG_GUARD)
    times = list(live.messages["/can/frames"].log_times)
    assert times == sorted(set(times))  # what arrives arrives once and in order
    assert len(times) < total - backlog
    assert times[-backlog:] == list(range(total - backlog, total))
    assert live.statuses == []


def test_command_line_prints_each_topics_count(server, capsys):
    context, url = server()
    ch = channel(context, "/can/frames")
    stop = threading.Event()

    def log_until_stopped():
        seq = 0
        while not stop.is_set():
            ch.log(cdr(seq), log_time=seq)
            seq += 1
            time.sleep(0.001)

    logger = threading.Thread(target=log_until_stopped)
    logger.start()
    try:
        assert main([url, "--seconds", "0.5"]) == 0
    finally:
        stop.set()
        logger.join()
    out = capsys.readouterr().out
    assert "(foxglove.sdk.v1; server 'torvane-test'" in out
    line = next(line for line in out.splitlines() if line.strip().startswith("/can/frames:"))
    assert int(line.split()[1]) > 0
    assert "torvane_test/msg/Sequenced [cdr]" in line


def test_command_line_says_why_it_could_not_connect(capsys):
    # A port nothing listens on: the server's own, just stopped.
    ws = foxglove.start_server(host="127.0.0.1", port=0, context=foxglove.Context())
    port = ws.port
    ws.stop()
    assert main([f"ws://127.0.0.1:{port}", "--seconds", "0.1"]) == 1
    assert f"ws://127.0.0.1:{port}:" in capsys.readouterr().err
