#pragma once

// A storage controller on a test's own home, simulated file system and volumes, with the mock-time
// executors it runs on, its delivery queues and a log writer, for the tests of the controller and of
// the views on it. Every file-system call made from the main executor is noted; at the end there must
// have been none.

#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageController.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/ExecutorFileWatch.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class StorageControllerFixture : public ::testing::Test {
protected:
    // A check queue on a thread of its own, for checks that really hang; the hung calls are released
    // before it goes, so that its thread can end.
    struct RealCheckQueue {
        explicit RealCheckQueue(sim::FakeFileSystem& files)
            : files(files) {}
        ~RealCheckQueue() { files.releaseHung(); }
        sim::FakeFileSystem& files;
        SerialQueue queue{"com.velnor.app.storage-checks"};
    };

    StorageControllerFixture() {
        VelLogWriter::Options options;
        options.file = home.root() / "logs" / "velnor.log";
        options.systemLogSink = &mirror;
        writer = std::make_unique<VelLogWriter>(std::move(options), scheduler, logQueue);
        installed.emplace(*writer);
        Executor::RunningScope scope(&scheduler);
        controller.setBusyReason([this] { return busy; });
    }

    ~StorageControllerFixture() override {
        files.releaseHung();
        EXPECT_TRUE(locations.waitUntilNoProbes(std::chrono::seconds(30)));
        scheduler.runUntilIdle();
        EXPECT_EQ(watch.callsOnWatched(), std::vector<std::string>{});
    }

    // Runs `f` as the main executor's work.
    template <class F> decltype(auto) onMain(F f) {
        Executor::RunningScope scope(&scheduler);
        return f();
    }

    std::string shown(const std::filesystem::path& folder) const {
        return StorageLocations::displayPath(folder, home.path());
    }

    // Another controller of the same layout and queues, whose checks run on `checkQueue`.
    std::unique_ptr<StorageController> controllerCheckingOn(Executor& checkQueue,
                                                            StorageController::OpenFolder open = {}) {
        if (!open)
            open = [](const std::filesystem::path&) {};
        return std::make_unique<StorageController>(
            locations, StorageController::Queues{transcripts, audio, deadLetters}, std::move(open),
            StorageController::Environment{scheduler, planQueue, moveQueue, checkQueue, scheduler, gate});
    }

    // Makes the current folder the default one spelled through a link on a volume whose every call
    // hangs until released; returns that spelling.
    std::filesystem::path defaultFolderBehindAHungVolume() {
        std::filesystem::create_directories(oldRoot);
        const std::filesystem::path volume = home.path() / "nas";
        std::filesystem::create_symlink(oldRoot.parent_path(), volume);
        const std::filesystem::path onVolume = volume / oldRoot.filename();
        defaults.set(std::string(StorageLocations::recordingsFolderPathKey), onVolume.string());
        files.hang(sim::FileOperation::any, volume);
        return onVolume;
    }

    TempHome home;
    sim::FakeFileSystem files;
    sim::FakeVolumeRoots volumes;
    ManualScheduler scheduler;
    Executor& planQueue = scheduler.makeExecutor("user-initiated");
    Executor& moveQueue = scheduler.makeExecutor("utility");
    Executor& checkQueue = scheduler.makeExecutor("com.velnor.app.storage-checks");
    Executor& logQueue = scheduler.makeExecutor("com.velnor.app.vellog");
    CaptureLogSink mirror;
    std::unique_ptr<VelLogWriter> writer;
    std::optional<VelLog::ScopedWriter> installed;

    ExecutorFileWatch watch{files, scheduler};
    UserDefaults defaults{"storage-controller-tests", std::make_shared<InMemoryDefaultsStore>()};
    StorageLocations locations =
        StorageLocations::standardLayout(home.folders(), false, "", "Velnor", defaults, watch, volumes);
    const std::filesystem::path oldRoot = locations.defaultRecordingsDirectory();
    const std::filesystem::path newRoot = home.path() / "Music" / "Записи";

    RelocationGate gate;
    PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName), files,
                                       scheduler};
    PendingAudioUploadQueue audio{locations.queueFileURL(PendingAudioUploadQueue::fileName), files,
                                  scheduler};
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, scheduler};
    std::optional<std::string> busy;
    std::vector<std::filesystem::path> opened;
    StorageController controller{locations,
                                 {transcripts, audio, deadLetters},
                                 [this](const std::filesystem::path& folder) { opened.push_back(folder); },
                                 {scheduler, planQueue, moveQueue, checkQueue, scheduler, gate}};
};

} // namespace velnor
