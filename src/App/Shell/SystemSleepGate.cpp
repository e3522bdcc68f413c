/*
 * Holds back system sleep until the recording has been closed or the grace time has run out. start
 * registers with the power object, whose messages are answered through allowPowerChange with the
 * argument they brought. Before a sleep, onWillSleep receives a completion, and a timer on the
 * main executor calls the same one after grace; a shared flag lets only the first call answer.
 */
#include "App/Shell/SystemSleepGate.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/Executor.hpp"
#include "Support/SharedInstance.hpp"

#include <memory>

namespace velnor {

SystemSleepGate::SystemSleepGate(SystemPower& power, Executor& main)
    : power_(power)
    , main_(main)
    , log_("com.velnor.app", "SystemSleepGate") {}

// The registration stays with the power object; messages that still come find no gate and are ignored.
SystemSleepGate::~SystemSleepGate() = default;

SystemSleepGate& SystemSleepGate::shared() {
    return SharedInstance<SystemSleepGate>::get();
}

void SystemSleepGate::start() {
    // A non-zero port means registered, so a repeated start does nothing; after a failure it stays
    // 0 and start can be called again.
    if (rootPort_ != 0)
        return;
    rootPort_ = power_.registerForSystemPower(
        [weak = lifetime_.weak()](SystemPower::Message message, std::intptr_t argument) {
            auto* self = weak.get();
            if (!self)
                return;
            switch (message) {
            case SystemPower::Message::willSleep:
                self->handleWillSleep(argument);
                break;
            case SystemPower::Message::canSleep:
                self->allowIdleSleep(argument);
                break;
            }
        });
    if (rootPort_ != 0) {
        log_.log("registered for system power notifications");
        return;
    }
    log_.error("IORegisterForSystemPower failed — a recording will NOT be closed before sleep");
    VelLog::error(VelLog::Category::system, "sleepGateUnavailable");
}

// Answers at once without asking onWillSleep, so idle sleep is not delayed by a recording.
void SystemSleepGate::allowIdleSleep(std::intptr_t argument) {
    power_.allowPowerChange(rootPort_, argument);
}

void SystemSleepGate::handleWillSleep(std::intptr_t argument) {
    // With no handler there is nothing to wait for, and sleep is allowed immediately.
    if (!onWillSleep) {
        power_.allowPowerChange(rootPort_, argument);
        return;
    }
    log_.log("system will sleep — finishing the recording first");
    // Shared by the completion and the timer, so it outlives this call.
    auto done = std::make_shared<bool>(false);
    Completion completion = [done, weak = lifetime_.weak(), main = &main_, port = rootPort_, argument] {
        auto answer = [done, weak, port, argument] {
            if (*done)
                return;
            *done = true;
            auto* self = weak.get();
            // No answer is given if the gate is gone or its port is no longer the one the message
            // came with.
            if (!self || self->rootPort_ != port)
                return;
            self->log_.log("recording closed — allowing sleep");
            self->power_.allowPowerChange(port, argument);
        };
        // The flag belongs to the main thread; a completion called elsewhere answers from there.
        if (main->isCurrent())
            answer();
        else
            main->post(std::move(answer));
    };
    // The handler may call the completion before returning; the timer set below then finds the
    // flag true.
    onWillSleep(completion);
    // Not cancelled when the recording closes in time: it still fires and returns at the flag.
    main_.postAfter(grace, [done, weak = lifetime_.weak(), completion] {
        if (*done)
            return;
        if (auto* self = weak.get())
            self->log_.error("recording did not close within %{public}fs — allowing sleep anyway",
                             toSeconds(grace));
        VelLog::warn(VelLog::Category::streamRecovery, "sleepGraceExpired");
        completion();
    });
}

} // namespace velnor
