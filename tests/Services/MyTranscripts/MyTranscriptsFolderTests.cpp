/*
 * Checks that transcript copies are directed to a subfolder of the recordings folder in effect,
 * with a flag that tells when the default folder stands in for a chosen one.
 */
#include "Services/MyTranscripts/MyTranscriptCopies.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/StorageLayoutFixture.hpp"
#include "Support/ManualScheduler.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using mytranscripts::FolderTarget;

class MyTranscriptsFolderTest : public StorageLayoutFixture {
protected:
    MyTranscriptsFolderTest()
        : StorageLayoutFixture("Velnor") {}

    FolderTarget resolve() {
        auto handle = spawn(scheduler, mytranscripts::resolveCopiesFolder(locations));
        EXPECT_TRUE(scheduler.runUntil([&] { return handle.isDone(); }, 30s));
        return handle.get();
    }
};

TEST_F(MyTranscriptsFolderTest, CopiesGoBesideTheNextRecordingAndAFallbackIsMarked) {
    const auto def = locations.defaultRecordingsDirectory();
    EXPECT_EQ(resolve(), (FolderTarget{def / "Расшифровки", false}));
    // Resolving only computes a path; it must not create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(def / "Расшифровки"));

    defaults.set("recordingsFolderPath", std::string("/Volumes/Backup/Записи"));
    // The path equals the first one, so only the flag tells this fallback from the plain default.
    EXPECT_EQ(resolve(), (FolderTarget{def / "Расшифровки", true}));
}

} // namespace
} // namespace velnor
