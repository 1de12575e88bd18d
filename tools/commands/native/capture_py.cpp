// torvane_tools._capture: the commands' native part. For the recorder, a receive
// thread per bus (recvmmsg into a ring), and the encoding of frames into the
// record's CDR messages, which are handed to the MCAP writer and the live view in
// batches. For the bridge, the same receive thread on the frames of its motors,
// and their telemetry made into JSON samples and ROS 2 JointStates.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge_telemetry.hpp"
#include "bus_capture.hpp"
#include "record_encoder.hpp"
#include "writer_wake.hpp"

namespace py = pybind11;

namespace {

std::array<MessageLayout, RecordEncoder::kCommands> layoutsFrom(const py::list& table) {
    std::array<MessageLayout, RecordEncoder::kCommands> layouts;
    for (const py::handle item : table) {
        const auto entry = item.cast<py::tuple>();
        const auto command = entry[0].cast<int>();
        if (command < 0 || command >= RecordEncoder::kCommands) {
            throw py::value_error("command id outside 0..31: " + std::to_string(command));
        }
        MessageLayout& layout = layouts[command];
        layout.decoding = static_cast<MessageLayout::Decoding>(entry[1].cast<int>());
        layout.name = entry[2].cast<std::string>();
        layout.typeName = entry[3].cast<std::string>();
        layout.minLength = entry[4].cast<uint8_t>();
        layout.torque = entry[5].cast<bool>();
        for (const py::handle f : entry[6].cast<py::list>()) {
            const auto field = f.cast<py::tuple>();
            const auto code = field[1].cast<std::string>();
            const auto offset = field[0].cast<int>();
            if (code.size() != 1 || std::string("fhIB").find(code[0]) == std::string::npos || offset < 0 ||
                offset > 7) {
                throw py::value_error("a field is (offset 0..7, one of f h I B, scale)");
            }
            layout.fields.push_back({static_cast<uint8_t>(offset), code[0], field[2].cast<double>()});
        }
    }
    return layouts;
}

NameTables namesFrom(const py::dict& names) {
    NameTables tables;
    tables.axisStates = names["axis_states"].cast<std::map<uint32_t, std::string>>();
    tables.axisErrorBits = names["axis_error_bits"].cast<std::map<uint32_t, std::string>>();
    tables.controlModes = names["control_modes"].cast<std::map<uint32_t, std::string>>();
    tables.inputModes = names["input_modes"].cast<std::map<uint32_t, std::string>>();
    tables.errorClasses = names["error_classes"].cast<std::map<uint32_t, std::string>>();
    tables.controllerProblemClass = names["controller_problem_class"].cast<uint32_t>();
    tables.controllerProblems = names["controller_problems"].cast<std::map<uint32_t, std::string>>();
    return tables;
}

// What the native part does without the interpreter's lock is one thread's at a time: a
// second thread that tries gets an error, not a race.
class InUse {
public:
    explicit InUse(std::atomic<bool>& busy) : _busy(busy) {
        if (_busy.exchange(true)) {
            throw std::runtime_error("in use by another thread");
        }
    }
    ~InUse() { _busy.store(false); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::atomic<bool>& _busy;
};

// The encoder and where its messages go: `on_channel(topic, type_name, interface)`
// returns the callable that takes each message of a new channel as
// `log(bytes, log_time_ns)`.
class PyEncoder {
public:
    PyEncoder(std::vector<std::string> interfaces, bool prefixed, std::string jointFrameId, const py::list& layouts,
              const py::dict& names, const std::vector<std::map<int, std::string>>& joints, py::object onChannel)
        : _interfaces(interfaces), _onChannel(std::move(onChannel)) {
        if (interfaces.empty()) {
            throw py::value_error("give at least one interface");
        }
        if (joints.size() != interfaces.size()) {
            throw py::value_error("give one joint table per interface");
        }
        _encoder = std::make_unique<RecordEncoder>(std::move(interfaces), prefixed, std::move(jointFrameId),
                                                   layoutsFrom(layouts), namesFrom(names));
        for (std::size_t bus = 0; bus < joints.size(); ++bus) {
            for (const auto& [node, name] : joints[bus]) {
                if (node < 0 || node >= JointRounds::kNodes) {
                    throw py::value_error("node id outside 0..63: " + std::to_string(node));
                }
                _encoder->bus(bus).joints.name(node, name);
            }
        }
    }

    RecordEncoder& encoder() { return *_encoder; }

    std::atomic<bool>& busy() noexcept { return _busy; }

    // Frames of a log: (stamp_ns, bus index, can_id with flags, length, data). A list with
    // a bad frame is refused whole, before any of it is encoded.
    void addFrames(const py::list& frames) {
        const InUse use(_busy);
        std::vector<std::pair<int, CapturedFrame>> checked;
        checked.reserve(frames.size());
        for (const py::handle item : frames) {
            const auto entry = item.cast<py::tuple>();
            if (entry.size() != 5) {
                throw py::value_error("a frame is (stamp_ns, bus, can_id, length, data)");
            }
            const auto bus = entry[1].cast<int>();
            if (bus < 0 || static_cast<std::size_t>(bus) >= _encoder->busCount()) {
                throw py::value_error("no bus " + std::to_string(bus));
            }
            CapturedFrame frame{};
            frame.stampNs = entry[0].cast<int64_t>();
            frame.canId = entry[2].cast<uint32_t>();
            const auto length = entry[3].cast<int>();
            const auto data = entry[4].cast<std::string>();
            if (length < 0 || length > 8 || data.size() > 8) {
                throw py::value_error("a classic frame holds at most 8 bytes");
            }
            frame.length = static_cast<uint8_t>(length);
            std::memcpy(frame.data, data.data(), data.size());
            checked.emplace_back(bus, frame);
        }
        for (const auto& [bus, frame] : checked) {
            _encoder->frame(bus, frame);
        }
        deliver();
    }

    void addStatus(int64_t stampNs, uint64_t frames, uint64_t dropped) {
        const InUse use(_busy);
        _encoder->status(stampNs, frames, dropped);
        deliver();
    }

    void finish() {
        const InUse use(_busy);
        _encoder->flushJoints();
        deliver();
    }

    // Hands the batch's messages on; the GIL is held.
    // A batch is handed on once: if the sink raises, its messages are gone with the error.
    void deliver() {
        struct Clear {
            RecordEncoder& encoder;
            ~Clear() { encoder.clear(); }
        } clear{*_encoder};
        const auto& channels = _encoder->channels();
        while (_logs.size() < channels.size()) {
            const ChannelInfo& info = channels[_logs.size()];
            py::object interface = info.bus < 0 ? py::object(py::none()) : py::str(_interfaces[info.bus]);
            _logs.push_back(_onChannel(info.topic, info.typeName, interface));
        }
        const uint8_t* bytes = _encoder->bytes();
        for (const EncodedMessage& message : _encoder->messages()) {
            py::bytes data(reinterpret_cast<const char*>(bytes + message.offset), message.size);
            py::int_ stamp(message.stampNs);
            PyObject* args[2] = {data.ptr(), stamp.ptr()};
            PyObject* result = PyObject_Vectorcall(_logs[message.channel].ptr(), args, 2, nullptr);
            if (result == nullptr) {
                throw py::error_already_set();
            }
            Py_DECREF(result);
        }
    }

private:
    std::vector<std::string> _interfaces;
    std::unique_ptr<RecordEncoder> _encoder;
    py::object _onChannel;
    std::vector<py::object> _logs;
    std::atomic<bool> _busy{false};
};

// The receive threads of the buses of one record.
class PyCapture {
public:
    // Frames taken from one bus's ring per batch: a writer that falls behind still takes
    // turns between the buses, and hands each batch on before it grows large.
    static constexpr std::size_t kBatchPerBus = 4096;

    PyCapture(const std::vector<std::string>& interfaces, std::size_t ringFrames) {
        if (interfaces.empty()) {
            throw py::value_error("give at least one interface");
        }
        for (const auto& interface : interfaces) {
            try {
                _buses.push_back(std::make_unique<BusCapture>(interface, ringFrames, _wake));
            } catch (const std::system_error& error) {
                // OSError(errno, text, the interface), as Python's own socket calls raise it.
                PyErr_SetObject(PyExc_OSError,
                                py::make_tuple(error.code().value(), error.code().message(), interface).ptr());
                throw py::error_already_set();
            }
        }
    }

    void start() {
        for (auto& bus : _buses) {
            bus->start();
        }
    }

    // Records for up to `timeout` s: waits for frames, encodes what the rings hold and hands
    // it on, in batches some `batchMs` apart, so that a busy bus costs one wake-up of this
    // thread per batch rather than per frame. Returns early when `wakeFd` (the interpreter's
    // signal wake-up pipe) is readable or a bus's thread has ended. Returns the frames taken.
    std::size_t pump(PyEncoder& encoder, double timeout, int wakeFd, int batchMs) {
        if (encoder.encoder().busCount() != _buses.size()) {
            throw py::value_error("the encoder has another number of buses");
        }
        const InUse use(encoder.busy());
        constexpr double kLongestWait = 86400.0;  // s; a longer wait is asked for again
        timeout = timeout > 0 ? (timeout < kLongestWait ? timeout : kLongestWait) : 0;  // NaN: 0
        batchMs = batchMs < 0 ? 0 : batchMs > 1000 ? 1000 : batchMs;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeout));
        std::size_t taken = 0;
        while (true) {
            bool signalled = false;
            bool behind = false;  // a ring held more than one batch: no pause before the next
            std::size_t batch = 0;
            {
                py::gil_scoped_release release;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (allEmpty() && left.count() > 0 && !anyEnded()) {
                    _wake.arm();
                    if (allEmpty()) {
                        signalled = _wake.wait(wakeFd, static_cast<int>(left.count()));
                    }
                }
                RecordEncoder& records = encoder.encoder();
                for (std::size_t bus = 0; bus < _buses.size(); ++bus) {
                    const std::size_t fromBus = _buses[bus]->ring().drain(
                        kBatchPerBus, [&](const CapturedFrame& frame) { records.frame(static_cast<int>(bus), frame); });
                    behind = behind || fromBus == kBatchPerBus;
                    batch += fromBus;
                }
            }
            encoder.deliver();
            taken += batch;
            if (signalled || anyEnded() || Clock::now() >= deadline) {
                return taken;
            }
            if (batch > 0 && !behind) {
                py::gil_scoped_release release;
                if (WriterWake::pause(wakeFd, batchMs)) {
                    return taken;
                }
            }
        }
    }

    // Encodes and hands on what the rings hold now, without waiting.
    std::size_t drain(PyEncoder& encoder) {
        if (encoder.encoder().busCount() != _buses.size()) {
            throw py::value_error("the encoder has another number of buses");
        }
        const InUse use(encoder.busy());
        std::size_t taken = 0;
        {
            py::gil_scoped_release release;
            RecordEncoder& records = encoder.encoder();
            for (std::size_t bus = 0; bus < _buses.size(); ++bus) {
                taken += _buses[bus]->ring().drain(kBatchPerBus, [&](const CapturedFrame& frame) {
                    records.frame(static_cast<int>(bus), frame);
                });
            }
        }
        encoder.deliver();
        return taken;
    }

    void stop(int64_t lastStampNs) {
        py::gil_scoped_release release;
        for (auto& bus : _buses) {
            bus->stop(lastStampNs);
        }
    }

    py::list counts() const {
        py::list result;
        for (const auto& bus : _buses) {
            py::dict entry;
            entry["interface"] = bus->interface();
            entry["frames"] = bus->frames();
            entry["kernel_drops"] = bus->kernelDrops();
            entry["ring_drops"] = bus->ringDrops();
            entry["problem"] = bus->problem();
            entry["ended"] = bus->ended();
            result.append(entry);
        }
        return result;
    }

private:
    bool anyEnded() const {
        for (const auto& bus : _buses) {
            if (bus->ended()) {
                return true;
            }
        }
        return false;
    }

    bool allEmpty() const {
        for (const auto& bus : _buses) {
            if (!bus->ring().empty()) {
                return false;
            }
        }
        return true;
    }

    WriterWake _wake;
    std::vector<std::unique_ptr<BusCapture>> _buses;
};

// An OSError(errno, text, interface), as Python's own socket calls raise it.
[[noreturn]] void raiseOsError(const std::system_error& error, const std::string& interface) {
    PyErr_SetObject(PyExc_OSError, py::make_tuple(error.code().value(), error.code().message(), interface).ptr());
    throw py::error_already_set();
}

py::dict captureCounts(const BusCapture& bus) {
    py::dict entry;
    entry["interface"] = bus.interface();
    entry["frames"] = bus.frames();
    entry["kernel_drops"] = bus.kernelDrops();
    entry["ring_drops"] = bus.ringDrops();
    entry["problem"] = bus.problem();
    entry["errno"] = bus.problemErrno();
    entry["ended"] = bus.ended();
    return entry;
}

// Only the frames of these standard identifiers, data frames only.
std::vector<can_filter> exactIds(const std::vector<uint32_t>& ids) {
    std::vector<can_filter> filters;
    for (const uint32_t id : ids) {
        if (id > CAN_SFF_MASK) {
            throw py::value_error("not a standard CAN identifier: " + std::to_string(id));
        }
        filters.push_back({id, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG});
    }
    return filters;
}

// The bridge's telemetry of one bus: a receive thread of its own on the frames of the
// motors, and the samples made on the thread that publishes them.
class PyTelemetryFeed {
public:
    static constexpr std::size_t kBatch = 4096;

    PyTelemetryFeed(const std::string& interface, const std::vector<uint32_t>& ids, BridgeTelemetry::Config config,
                    std::size_t ringFrames)
        : _latest(config.encoderCommand), _telemetry(std::move(config)) {
        try {
            _bus = std::make_unique<BusCapture>(
                interface, ringFrames, _wake,
                BusCapture::Options{exactIds(ids), 0, [this](const CapturedFrame& frame) { _latest.frame(frame); }});
        } catch (const std::system_error& error) {
            raiseOsError(error, interface);
        }
    }

    void start() { _bus->start(); }

    // Waits up to `timeout` s for frames that make something, and makes what they carry:
    // ([(node, JSON bytes)], [(JointState CDR bytes, stamp_ns)]). Returns as soon as a frame
    // made a sample or a JointState, or with empty ones at the timeout or once the bus's
    // thread has ended. Frames that make nothing (nobody wants their node's samples; a
    // heartbeat) are taken here without waking the interpreter.
    py::tuple pump(double timeout, uint64_t jsonNodes, bool jointStates) {
        const InUse use(_busy);
        {
            py::gil_scoped_release release;
            timeout = timeout > 0 ? (timeout < 86400.0 ? timeout : 86400.0) : 0;  // NaN: 0
            using Clock = std::chrono::steady_clock;
            const auto deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
            while (true) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (_bus->ring().empty() && !_bus->ended() && left > 0) {
                    _wake.arm();
                    if (_bus->ring().empty()) {
                        _wake.wait(-1, static_cast<int>(left));
                    }
                }
                _bus->ring().drain(kBatch, [&](const CapturedFrame& frame) {
                    _telemetry.frame(frame, jsonNodes, jointStates);
                });
                if (!_telemetry.samples().empty() || !_telemetry.jointMessages().empty() || _bus->ended() ||
                    Clock::now() >= deadline) {
                    break;
                }
            }
        }
        struct Clear {
            BridgeTelemetry& telemetry;
            ~Clear() { telemetry.clear(); }
        } clear{_telemetry};
        py::list samples;
        for (const auto& sample : _telemetry.samples()) {
            samples.append(py::make_tuple(sample.node, py::bytes(_telemetry.jsonBytes() + sample.offset, sample.size)));
        }
        py::list joints;
        for (const auto& message : _telemetry.jointMessages()) {
            joints.append(py::make_tuple(
                py::bytes(reinterpret_cast<const char*>(_telemetry.cdrBytes() + message.offset), message.size),
                message.stampNs));
        }
        return py::make_tuple(samples, joints);
    }

    // The node's last encoder estimate: (position in turns, receive time in s), or None.
    py::object estimate(int node) const {
        if (node < 0 || node >= LatestEstimates::kNodes) {
            throw py::value_error("node id outside 0..63: " + std::to_string(node));
        }
        const auto estimate = _latest.get(node);
        if (estimate.stampNs == std::numeric_limits<int64_t>::min()) {
            return py::none();
        }
        return py::make_tuple(static_cast<double>(estimate.position), static_cast<double>(estimate.stampNs) * 1e-9);
    }

    py::dict counts() const { return captureCounts(*_bus); }
    bool ended() const { return _bus->ended(); }

    void stop() {
        py::gil_scoped_release release;
        _bus->stop(std::numeric_limits<int64_t>::min());
    }

private:
    WriterWake _wake;
    LatestEstimates _latest;
    BridgeTelemetry _telemetry;
    std::atomic<bool> _busy{false};
    std::unique_ptr<BusCapture> _bus;  // last: its thread, which uses the others, ends first
};

// Frames of some identifiers with their receive times, read on a thread of their own
// and taken without waiting (the bridge's heartbeats, for its idle confirmation).
class PyFrameFeed {
public:
    PyFrameFeed(const std::string& interface, const std::vector<uint32_t>& ids, std::size_t ringFrames) {
        try {
            _bus = std::make_unique<BusCapture>(interface, ringFrames, _wake, BusCapture::Options{exactIds(ids), 0, {}});
        } catch (const std::system_error& error) {
            raiseOsError(error, interface);
        }
    }

    void start() { _bus->start(); }

    // [(can_id, data, receive time in s)] of what came since the last call.
    py::list take() {
        std::vector<CapturedFrame> frames;
        _bus->ring().drain(1024, [&](const CapturedFrame& frame) { frames.push_back(frame); });
        py::list out;
        for (const auto& frame : frames) {
            out.append(py::make_tuple(frame.canId, py::bytes(reinterpret_cast<const char*>(frame.data), frame.length),
                                      static_cast<double>(frame.stampNs) * 1e-9));
        }
        return out;
    }

    // Whether every frame received before `moment` (s, wall clock) has been read into the
    // feed: ask before take(), and what take() then gives is all there is up to it.
    bool caughtUp(double moment) const { return _bus->caughtUp(static_cast<int64_t>(moment * 1e9)); }

    py::dict counts() const { return captureCounts(*_bus); }
    bool ended() const { return _bus->ended(); }

    void stop() {
        py::gil_scoped_release release;
        _bus->stop(std::numeric_limits<int64_t>::min());
    }

private:
    WriterWake _wake;
    std::unique_ptr<BusCapture> _bus;
};

BridgeTelemetry::Config telemetryConfig(int encoderCommand, int heartbeatCommand,
                                        const std::vector<std::string>& statusKeys, const py::dict& layouts,
                                        const std::map<uint32_t, std::string>& axisStates,
                                        const std::map<int, std::string>& joints, const std::string& jointFrameId,
                                        double periodS) {
    BridgeTelemetry::Config config{};
    if (encoderCommand < 0 || encoderCommand >= BridgeTelemetry::kCommands || heartbeatCommand < 0 ||
        heartbeatCommand >= BridgeTelemetry::kCommands) {
        throw py::value_error("command ids are 0..31");
    }
    config.encoderCommand = encoderCommand;
    config.heartbeatCommand = heartbeatCommand;
    config.statusKeys = statusKeys;
    config.torqueKey = -1;
    for (std::size_t i = 0; i < statusKeys.size(); ++i) {
        if (statusKeys[i] == "torque_estimate") {
            config.torqueKey = static_cast<int>(i);
        }
    }
    for (const auto& [command, keys] : layouts) {
        const auto id = command.cast<int>();
        if (id < 0 || id >= BridgeTelemetry::kCommands || id == encoderCommand || id == heartbeatCommand) {
            throw py::value_error("a status message's command id is 0..31 and neither the estimates' nor the heartbeat's");
        }
        const auto indices = keys.cast<std::vector<int>>();
        if (indices.size() > 2) {
            throw py::value_error("a status message holds at most two floats");
        }
        for (const int index : indices) {
            if (index < 0 || static_cast<std::size_t>(index) >= statusKeys.size()) {
                throw py::value_error("a status field names no key");
            }
        }
        config.layouts[id] = indices;
    }
    for (const auto& [state, name] : axisStates) {
        if (state < 256) {
            config.axisStates[state] = name;
        }
    }
    for (const auto& [node, name] : joints) {
        if (node < 0 || node >= BridgeTelemetry::kNodes) {
            throw py::value_error("node id outside 0..63: " + std::to_string(node));
        }
    }
    config.joints = joints;
    config.jointFrameId = jointFrameId;
    if (!(periodS >= 0 && periodS < 3600.0)) {
        throw py::value_error("the period is 0 or more seconds, under an hour");
    }
    config.periodNs = static_cast<int64_t>(periodS * 1e9);
    return config;
}

}  // namespace

PYBIND11_MODULE(_capture, m) {
    m.doc() = "torvane-record's native part: the buses' receive threads and the record's CDR encoding";
    m.attr("RING_FRAMES") = 1 << 20;
    py::class_<PyTelemetryFeed>(m, "TelemetryFeed")
        .def(py::init([](const std::string& interface, const std::vector<uint32_t>& ids, int encoderCommand,
                         int heartbeatCommand, const std::vector<std::string>& statusKeys, const py::dict& layouts,
                         const std::map<uint32_t, std::string>& axisStates, const std::map<int, std::string>& joints,
                         const std::string& jointFrameId, double periodS, std::size_t ringFrames) {
                 return std::make_unique<PyTelemetryFeed>(
                     interface, ids,
                     telemetryConfig(encoderCommand, heartbeatCommand, statusKeys, layouts, axisStates, joints,
                                     jointFrameId, periodS),
                     ringFrames);
             }),
             py::arg("interface"), py::arg("ids"), py::arg("encoder_command"), py::arg("heartbeat_command"),
             py::arg("status_keys"), py::arg("layouts"), py::arg("axis_states"), py::arg("joints"),
             py::arg("joint_frame_id"), py::arg("period"), py::arg("ring_frames") = std::size_t{1} << 16)
        .def("start", &PyTelemetryFeed::start)
        .def("pump", &PyTelemetryFeed::pump, py::arg("timeout"), py::arg("json_nodes"), py::arg("joint_states"))
        .def("estimate", &PyTelemetryFeed::estimate, py::arg("node"))
        .def("counts", &PyTelemetryFeed::counts)
        .def_property_readonly("ended", &PyTelemetryFeed::ended)
        .def("stop", &PyTelemetryFeed::stop);
    py::class_<PyFrameFeed>(m, "FrameFeed")
        .def(py::init<const std::string&, const std::vector<uint32_t>&, std::size_t>(), py::arg("interface"),
             py::arg("ids"), py::arg("ring_frames") = std::size_t{1} << 12)
        .def("start", &PyFrameFeed::start)
        .def("take", &PyFrameFeed::take)
        .def("caught_up", &PyFrameFeed::caughtUp, py::arg("moment"))
        .def("counts", &PyFrameFeed::counts)
        .def_property_readonly("ended", &PyFrameFeed::ended)
        .def("stop", &PyFrameFeed::stop);
    m.def(
        "python_float_text",
        [](double value) {
            std::string text;
            appendPythonFloat(text, value);
            return text;
        },
        py::arg("value"), "A float as the telemetry's JSON writes it: Python's repr, null when not finite.");

    py::class_<PyEncoder>(m, "Encoder")
        .def(py::init<std::vector<std::string>, bool, std::string, const py::list&, const py::dict&,
                      const std::vector<std::map<int, std::string>>&, py::object>(),
             py::arg("interfaces"), py::arg("prefixed"), py::arg("joint_frame_id"), py::arg("layouts"),
             py::arg("names"), py::arg("joints"), py::arg("on_channel"))
        .def("add_frames", &PyEncoder::addFrames, py::arg("frames"))
        .def("add_status", &PyEncoder::addStatus, py::arg("stamp_ns"), py::arg("frames"), py::arg("dropped"))
        .def("finish", &PyEncoder::finish)
        .def_property_readonly("frames", [](PyEncoder& self) { return self.encoder().framesEncoded(); });

    py::class_<PyCapture>(m, "Capture")
        .def(py::init<const std::vector<std::string>&, std::size_t>(), py::arg("interfaces"),
             py::arg("ring_frames") = std::size_t{1} << 20)
        .def("start", &PyCapture::start)
        .def("pump", &PyCapture::pump, py::arg("encoder"), py::arg("timeout"), py::arg("wake_fd") = -1,
             py::arg("batch_ms") = 10)
        .def("drain", &PyCapture::drain, py::arg("encoder"))
        .def("stop", &PyCapture::stop, py::arg("last_stamp_ns"))
        .def("counts", &PyCapture::counts);
}
