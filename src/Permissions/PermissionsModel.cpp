#include "Permissions/PermissionsModel.hpp"

#include "Permissions/PermissionReading.hpp"
#include "Support/Async.hpp"

#include <algorithm>

namespace velnor {

PermissionsModel::PermissionsModel(Dependencies dependencies)
    : deps_(std::move(dependencies))
    , dictationEnabled_(deps_.dictationEnabled) {}

std::vector<PermissionKind> PermissionsModel::requiredKinds() const {
    std::vector<PermissionKind> kinds{PermissionKind::microphone, PermissionKind::systemAudio};
    if (dictationEnabled_.get())
        kinds.push_back(PermissionKind::accessibility);
    return kinds;
}

std::vector<PermissionKind> PermissionsModel::missingRequired() const {
    std::vector<PermissionKind> missing;
    if (!hasRead_.get())
        return missing;
    for (const PermissionKind kind : requiredKinds())
        if (status(kind) != PermissionStatus::granted)
            missing.push_back(kind);
    return missing;
}

std::vector<PermissionKind> PermissionsModel::lostGrants() const {
    std::vector<PermissionKind> lost;
    if (!hasRead_.get())
        return lost;
    const auto granted = everGranted();
    for (const PermissionKind kind : allPermissionKinds)
        if (std::ranges::find(granted, toString(kind)) != granted.end() &&
            status(kind) != PermissionStatus::granted)
            lost.push_back(kind);
    return lost;
}

std::vector<std::string> PermissionsModel::everGranted() const {
    return deps_.defaults.stringArrayForKey(std::string(historyKey)).value_or(std::vector<std::string>{});
}

void PermissionsModel::apply(const PermissionsSnapshot& reading) {
    auto granted = everGranted();
    const std::size_t before = granted.size();
    for (const PermissionKind kind : allPermissionKinds)
        if (reading.status(kind) == PermissionStatus::granted &&
            std::ranges::find(granted, toString(kind)) == granted.end())
            granted.emplace_back(toString(kind));
    if (granted.size() != before) {
        DefaultsArray stored;
        for (auto& name : granted)
            stored.emplace_back(std::move(name));
        deps_.defaults.set(std::string(historyKey), std::move(stored));
    }
    snapshot_.set(reading);
    if (!hasRead_.get())
        hasRead_.set(true);
}

void PermissionsModel::refresh() {
    if (reading_)
        return;
    spawn(deps_.mainQueue, refreshNow());
}

Task<void> PermissionsModel::refreshNow() {
    if (reading_) {
        readAgain_ = true;
        co_return;
    }
    reading_ = true;
    co_await readLoop(self_.weak());
}

Task<void> PermissionsModel::readLoop(Weak weak) {
    for (;;) {
        PermissionsModel* self = weak.get();
        if (!self)
            co_return;
        self->readAgain_ = false;
        std::optional<PermissionsSnapshot> reading;
        try {
            reading = co_await self->deps_.reader.read();
        } catch (...) {
            // An unreadable permission keeps the last reading.
        }
        if (!(self = weak.get()))
            co_return;
        if (reading)
            self->apply(*reading);
        if (!self->readAgain_) {
            self->reading_ = false;
            co_return;
        }
    }
}

void PermissionsModel::startLiveUpdates(Duration interval) {
    if (liveTimer_)
        return;
    scheduleLive(interval);
}

void PermissionsModel::scheduleLive(Duration interval) {
    liveTimer_ = deps_.mainQueue.postAfter(interval, [weak = self_.weak(), interval] {
        PermissionsModel* self = weak.get();
        if (!self || !self->liveTimer_)
            return;
        self->refresh();
        self->scheduleLive(interval);
    });
}

void PermissionsModel::stopLiveUpdates() {
    if (liveTimer_)
        liveTimer_.cancel();
    liveTimer_ = {};
}

void PermissionsModel::restart() {
    if (canRestart_ && !canRestart_()) {
        notice_.set(std::string(restartRefusedNotice));
        return;
    }
    if (deps_.relaunch)
        deps_.relaunch();
}

} // namespace velnor
