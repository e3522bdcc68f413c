#pragma once

#include "Platform/Sim/FakeFileSystem.hpp"
#include "Platform/Sim/FakeVolumeRoots.hpp"
#include "Services/Delivery/DeadLetterQueue.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Storage/RelocationGate.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/UserDefaults.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace velnor {

// A storage layout as a user's launch makes it, in a private home on the fake file system: no volumes
// staged, user defaults in memory, a scheduler as clock and executor. Probe threads are released and
// waited for before the file system goes.
class StorageLayoutFixture : public ::testing::Test {
protected:
    explicit StorageLayoutFixture(std::string_view dataFolder = "Velnor")
        : locations(StorageLocations::standardLayout(home.folders(), false, "", std::string(dataFolder),
                                                     defaults, files, volumes)) {}

    ~StorageLayoutFixture() override {
        files.releaseHung();
        EXPECT_TRUE(locations.waitUntilNoProbes(std::chrono::seconds(30)));
        scheduler.runUntilIdle();
    }

    TempHome home;
    sim::FakeFileSystem files;
    sim::FakeVolumeRoots volumes;
    ManualScheduler scheduler;
    UserDefaults defaults{"storage-tests", std::make_shared<InMemoryDefaultsStore>()};
    StorageLocations locations;
};

// The layout with the three delivery queues in its data folder and a relocation gate, as the storage
// migrations use them.
class StorageQueuesFixture : public StorageLayoutFixture {
protected:
    PendingTranscriptQueue transcripts{locations.queueFileURL(PendingTranscriptQueue::fileName), files,
                                       scheduler};
    PendingAudioUploadQueue audio{locations.queueFileURL(PendingAudioUploadQueue::fileName), files,
                                  scheduler};
    DeadLetterQueue deadLetters{locations.queueFileURL(DeadLetterQueue::fileName), files, scheduler};
    RelocationGate gate;
};

} // namespace velnor
