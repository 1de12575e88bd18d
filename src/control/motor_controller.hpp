#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../communication/can_socket.hpp"
#include "../communication/fork_generation.hpp"
#include "../communication/line_output.hpp"
#include "../communication/odrive_protocol.hpp"
#include "../communication/odrive_socket.hpp"
#include "../communication/queued_commands.hpp"
#include "../communication/send_gate.hpp"
#include "../communication/signal_blocked_thread.hpp"
#include "../lowleveltypes/motor_types.hpp"
#include "estop.hpp"
#include "feedback_guard.hpp"
#include "idle_sequence.hpp"
#include "passes_not_out.hpp"
#include "stop_budget.hpp"
#include "stop_watcher.hpp"

// Drives a fixed set of ODrive axes over one shared CAN link. A motor id is both
// the axis' CAN node id and its index in the per-motor record arrays. On its own
// thread the controller closes an impedance loop every 2 ms plus the pass time.
//
// Every command the controller sends goes out under a SendGate::Pass, so that
// once an emergency stop has begun it sends nothing but its IDLE frames. No send
// waits for the bus, so nobody waits on command_mutex for longer than one pass.
//
// On a bus that carries fewer frames than the loop sends, a fresh command beats a
// queued one: the loop writes from a socket of its own and holds a pass back while
// any frame of the pass before is still queued, so at most one pass waits in the
// kernel. A loop whose passes keep not getting out says so on standard error, at
// most every few seconds, without ever waiting for standard error.
//
// The loop acts only on fresh feedback: a motor whose encoder estimates stopped
// arriving (or never came) gets no more commands from it and is idled, with a
// line on standard error, until the program asks for CLOSED_LOOP_CONTROL again
// (FeedbackGuard).
//
// Dropping the controller, and the emergency stop, idle its motors through its
// IdleSequence: IDLE ahead of what is queued, behind it too, offered again while a
// queue is full, watched until it has left this machine, and reported when it did
// not. A drop offers each frame once and leaves the rest to the stop's watcher, so
// that dropping several controllers never makes one bus wait for another.
//
// A controller inherited through fork() owns no thread in the child and is not
// part of the child's emergency stop. Dropping it there sends nothing (the parent
// may still be driving those motors), and it cannot start a loop there.
class MotorController : public Estop {
public:
    MotorController(std::shared_ptr<ODriveSocket> odrv, std::vector<unsigned int> motor_ids)
        : odrv(_checkedLink(std::move(odrv))),
          motor_ids(_checkedMotors(std::move(motor_ids))),
          fork_generation(ForkGeneration::watch()),
          loop_socket(std::make_shared<CanSocket>(this->odrv->interfaceName(), _loopSetup(this->motor_ids.size()))),
          idle(this->odrv->interfaceName(), this->motor_ids, this->odrv->sharedBusState()) {
        register_estop(_name(), idle.targets(this), loop_socket);  // last: the object is complete
    }

    // Stops the loop, idles every motor, then leaves the registry, so an emergency
    // stop during destruction runs this controller's whole action or none of it.
    ~MotorController() {
        if (_inherited()) {
            forgetInheritedThread(control_thread);
        } else {
            _stopAndJoin();
            _idleOnDrop();
        }
        unregister_estop();
    }

    MotorController(const MotorController&) = delete;
    MotorController& operator=(const MotorController&) = delete;

    void set_axis_state(ODriveAxisState axis_state) {
        if (axis_state == IDLE) {
            // Never refused, not even during an emergency stop: it is what the stop sends.
            for (unsigned int id : motor_ids) {
                odrv->setAxisState(id, axis_state);
            }
            return;
        }
        const SendGate::Pass pass;
        if (!pass) {
            return;  // the emergency stop is idling the motors
        }
        for (unsigned int id : motor_ids) {
            odrv->setAxisState(id, axis_state);
        }
    }

    void set_control_mode(ODriveControlMode mode, ODriveInputMode input_mode) {
        control_mode.store(mode);
        const SendGate::Pass pass;
        if (!pass) {
            return;
        }
        for (unsigned int id : motor_ids) {
            odrv->setControlMode(id, mode, input_mode);
        }
    }

    std::vector<std::string> get_axis_state() {
        std::vector<std::string> names;
        names.reserve(motor_ids.size());
        for (unsigned int id : motor_ids) {
            switch (odrv->getAxisState(id)) {
                case UNDEFINED: names.emplace_back("UNDEFINED"); break;
                case IDLE: names.emplace_back("IDLE"); break;
                case CLOSED_LOOP_CONTROL: names.emplace_back("CLOSED_LOOP_CONTROL"); break;
                default: names.emplace_back("UNKNOWN"); break;
            }
        }
        return names;
    }

    void update_command(const lowleveltypes::MotorCommand& command) {
        const auto lock = _lockCommands();
        for (unsigned int i : motor_ids) {
            latest_command.position_setpoint[i] = command.position_setpoint[i];
            latest_command.velocity_setpoint[i] = command.velocity_setpoint[i];
            latest_command.torque_feedforward[i] = command.torque_feedforward[i];
            latest_command.damping[i] = command.damping[i];
            latest_command.velocity_integrator[i] = command.velocity_integrator[i];
            latest_command.stiffness[i] = command.stiffness[i];
            latest_command.kp[i] = command.kp[i];
            latest_command.kd[i] = command.kd[i];
        }
        // After any re-arm before it: a motor the loop holds after a re-arm follows
        // the program again.
        command_tick = BusNodes::nextTick();
    }

    lowleveltypes::MotorState get_motor_states() {
        lowleveltypes::MotorState state;
        for (unsigned int i : motor_ids) {
            state.position[i] = odrv->getPositionEstimate(i);
            state.velocity[i] = odrv->getVelocityEstimate(i);
            state.torque_estimate[i] = odrv->getTorqueEstimate(i);
            state.current_setpoint[i] = odrv->getIqSetpoint(i);
            state.current_measured[i] = odrv->getIqMeasured(i);
        }
        return state;
    }

    // Runs on the emergency stop's watcher, once the signal handler has put this
    // controller's IDLE frames out: the stop completes the sequence for every
    // controller together, and only then prints "Running ESTOP" for this one.
    void estop(int /*signum*/) override { join_stop(idle.stopRun(this), "Running ESTOP"); }

    void initialize_control_thread() {
        if (_inherited() || odrv->inheritedThroughFork()) {
            // Its telemetry stays in the parent: a loop here would act on values
            // frozen at the fork.
            throw std::runtime_error(
                "cannot start a control loop in a process forked after its ODriveSocket was opened: "
                "open a new ODriveSocket and MotorController in this process");
        }
        if (control_thread.joinable()) {
            throw std::runtime_error("the control thread is already running");
        }
        running.store(true);
        try {
            control_thread = startSignalBlockedThread("torvane-loop", [this] { control_loop(); });
        } catch (...) {
            running.store(false);
            throw;
        }
    }

    // Throws std::system_error (EINVAL) when there is no thread to join, as in a
    // forked child, where the thread of an inherited controller does not exist.
    void stop_control_thread() {
        running.store(false);
        if (_inherited()) {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument));
        }
        control_thread.join();
    }

    void control_loop() {
        PassesNotOut notOut(odrv->busState());
        feedback.loopStarted(std::chrono::steady_clock::now());
        std::vector<GuardNews> news;  // a motor idled for stale feedback, or heard again: rare
        while (running.load()) {
            bool heldBack = false;
            unsigned wanted = 0;
            unsigned taken = 0;
            {
                std::lock_guard<std::mutex> lock(command_mutex);
                const SendGate::Pass pass;
                if (pass) {
                    // A pass still queued means the bus carries less than the loop
                    // sends; this pass would only queue behind it and go out stale.
                    // (Where the kernel cannot tell, -1, the send buffer's two
                    // passes are the bound.)
                    heldBack = loop_socket->queuedBytes() > 0;
                    const unsigned framesPerMotor = _framesPerMotor(control_mode.load());
                    // A mode that sends nothing (VOLTAGE) acts on no feedback.
                    if (!heldBack && framesPerMotor != 0) {
                        const auto now = std::chrono::steady_clock::now();
                        for (unsigned int i : motor_ids) {
                            const EncoderEstimate estimate = odrv->encoderEstimate(i);
                            LineOutput::Line say;
                            const auto verdict = feedback.verdict(i, estimate, command_tick, now, say);
                            if (verdict == FeedbackGuard::Verdict::Command || verdict == FeedbackGuard::Verdict::Hold) {
                                wanted += framesPerMotor;
                                taken += _controlMotor(i, estimate, verdict == FeedbackGuard::Verdict::Hold);
                            }
                            if (verdict == FeedbackGuard::Verdict::IdleNow) {
                                news.push_back(GuardNews{_idleBlind(i), _lineOf(say)});
                            } else if (!say.empty()) {
                                news.push_back(GuardNews{idle.runFor("MotorController", kNoMotor), _lineOf(say)});
                            }
                        }
                    }
                }
            }
            // The guard's lines are written, and what is left of a blind motor's IDLE
            // (a refused frame, one still queued, its heartbeat's answer) finished, by
            // the stop's watcher, as for a drop: a loop waits for neither standard error
            // nor the stop's lock, and a hand-over the lock does not take now is tried
            // again next pass.
            for (auto item = news.begin(); item != news.end();) {
                const auto now = std::chrono::steady_clock::now();
                if (StopWatcher::tryHandOver(item->run, item->line, now + StopBudget::kDropRetry,
                                             item->run.answerFrom + StopBudget::kGuardAnswer)) {
                    item = news.erase(item);
                } else {
                    ++item;
                }
            }
            if (notOut.count(wanted, taken, heldBack, loop_socket->lastRefusal(), std::chrono::steady_clock::now())) {
                notOut.report(odrv->interfaceName(), odrv->busState(), _framesPerMotor(control_mode.load()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(control_period_ms));
        }
    }

private:
    static std::shared_ptr<ODriveSocket> _checkedLink(std::shared_ptr<ODriveSocket> link) {
        if (!link) {
            throw std::invalid_argument("MotorController needs an ODriveSocket");
        }
        return link;
    }

    static std::vector<unsigned int> _checkedMotors(std::vector<unsigned int> ids) {
        for (unsigned int id : ids) {
            if (id >= lowleveltypes::num_motors) {
                throw std::invalid_argument("motor id " + std::to_string(id) + " is out of range: motor ids must be below " +
                                            std::to_string(lowleveltypes::num_motors));
            }
        }
        return ids;
    }

    // The loop's socket holds two passes at most, however the check before each
    // pass goes. A CAN frame takes some 768 bytes of a send buffer (kernel 6.1,
    // 64-bit); the kernel's own minimum, about six frames, is used when larger.
    // Its queued frames count as commands that an IDLE must follow.
    static CanSocket::Setup _loopSetup(std::size_t motors) {
        static constexpr std::size_t kFrameBytes = 768;
        static constexpr std::size_t kMostFramesPerMotor = 3;  // position mode
        CanSocket::Setup setup;
        setup.sendBufferBytes = static_cast<int>(std::min<std::size_t>(2 * kMostFramesPerMotor * motors * kFrameBytes,
                                                                       1 << 20));
        setup.mustBind = false;  // the interface may have gone since the link was opened
        return setup;
    }

    static unsigned _framesPerMotor(uint32_t mode) {
        switch (mode) {
            case POSITION: return 3;
            case VELOCITY: return 2;
            case TORQUE: return 1;
            default: return 0;  // VOLTAGE and unknown modes send nothing
        }
    }

    // One motor's share of a pass; returns how many of its frames the kernel took.
    // Allocates nothing. The arithmetic stays in single precision, in this order,
    // each step rounded on its own (the build turns floating-point contraction off).
    // A held motor (re-armed after the guard idled it) gets the program's gains, with
    // its position setpoint where the guard holds it and no feed-forward.
    unsigned _controlMotor(unsigned int i, const EncoderEstimate& estimate, bool held) {
        const lowleveltypes::MotorCommand& c = latest_command;
        const float position_setpoint = held ? feedback.holdPosition(i) : c.position_setpoint[i];
        const float velocity_setpoint = held ? 0.0f : c.velocity_setpoint[i];
        const float torque_feedforward = held ? 0.0f : c.torque_feedforward[i];
        const float position_error = position_setpoint - estimate.position;
        const float velocity_error = velocity_setpoint - estimate.velocity;
        float torque = c.kp[i] * position_error + torque_feedforward;
        torque = c.kd[i] * velocity_error + torque;

        unsigned taken = 0;
        // Once an emergency stop has closed the gate, the rest of the pass stays unsent:
        // a frame of it would follow the stop's IDLE.
        const auto send = [&](const struct can_frame& frame) {
            if (!SendGate::closed()) {
                taken += loop_socket->send(frame) >= 0 ? 1 : 0;
            }
        };
        switch (control_mode.load()) {
            case POSITION:
                send(odrive_frames::positionGain(i, c.stiffness[i]));
                send(odrive_frames::velocityGains(i, c.damping[i], c.velocity_integrator[i]));
                send(odrive_frames::position(i, position_setpoint, velocity_setpoint, torque));
                break;
            case VELOCITY:
                send(odrive_frames::velocityGains(i, c.damping[i], c.velocity_integrator[i]));
                send(odrive_frames::velocity(i, velocity_setpoint, torque));
                break;
            case TORQUE:
                send(odrive_frames::torque(i, torque));
                break;
            default:  // VOLTAGE and unknown modes send nothing
                break;
        }
        return taken;
    }

    // What the guard has to say, and the IDLE of a motor it idled, for the watcher.
    struct GuardNews {
        IdleSequence::Run run;  // no frames when there is only the line
        std::string line;
    };
    static constexpr unsigned kNoMotor = MAX_CANID + 1;

    static std::string _lineOf(LineOutput::Line& line) { return std::string(line.data(), line.size()); }

    // A motor whose feedback stopped: IDLE ahead of what is queued, and behind it,
    // last, at once (the loop's own frames for it may still be queued). Its heartbeat
    // is to say it idled.
    IdleSequence::Run _idleBlind(unsigned int node) {
        IdleSequence::Run run = idle.runFor("MotorController", node);
        const IdleSequence::Runs runs(run);
        IdleSequence::offerAhead(runs);
        IdleSequence::offerBehind(runs, true);
        run.answerFrom = std::chrono::steady_clock::now();
        return run;
    }

    // IDLE ahead of what is queued; behind it too when this process had commands
    // queued on the interface as it overtook them (looked at before and after, so
    // that a queue that drains at once is not missed). What is left (frames a full
    // queue refused, frames still to leave) the stop's watcher finishes.
    void _idleOnDrop() {
        IdleSequence::Run run = idle.newRun("MotorController");
        const IdleSequence::Runs runs(run);
        const int interface = loop_socket->interfaceIndex();
        const bool queuedBefore = QueuedCommands::bytesQueuedOn(interface) != 0;
        IdleSequence::offerAhead(runs);
        if (queuedBefore || QueuedCommands::bytesQueuedOn(interface) != 0) {
            IdleSequence::offerBehind(runs, true);
        }
        StopWatcher::finishDrop(std::move(run), std::chrono::steady_clock::now() + StopBudget::kDropRetry);
    }

    std::string _name() const {
        std::string name = "MotorController for nodes [";
        for (std::size_t k = 0; k < motor_ids.size(); ++k) {
            name += (k == 0 ? "" : ", ") + std::to_string(motor_ids[k]);
        }
        return name + "] on " + odrv->interfaceName();
    }

    void _stopAndJoin() noexcept {
        running.store(false);
        if (control_thread.joinable()) {
            control_thread.join();
        }
    }

    // The command mutex, except in a forked child on an inherited controller: no
    // thread of the child uses it there besides the interpreter's (whose lock
    // serialises the calls), and it may have been held at the fork by a thread
    // that did not come through.
    std::unique_lock<std::mutex> _lockCommands() {
        return _inherited() ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(command_mutex);
    }

    bool _inherited() const noexcept { return ForkGeneration::current() != fork_generation; }

    std::shared_ptr<ODriveSocket> odrv;
    std::vector<unsigned int> motor_ids;
    const unsigned fork_generation;  // the process generation that owns control_thread
    // Sends the loop's frames, at most two passes queued; shared with the stop's
    // watcher, which binds it again when its interface was removed and is back.
    std::shared_ptr<CanSocket> loop_socket;
    IdleSequence idle;               // idles the motors: on drop and in an emergency stop
    FeedbackGuard feedback;          // which motors the loop may command
    // Starts as VOLTAGE, for which the loop sends nothing until a mode is chosen.
    std::atomic<uint32_t> control_mode{VOLTAGE};
    lowleveltypes::MotorCommand latest_command{};
    uint64_t command_tick = 0;  // BusNodes' tick of the last update_command; under command_mutex
    uint8_t control_period_ms = 2;
    std::atomic<bool> running{true};
    std::mutex command_mutex;
    std::thread control_thread;
};
