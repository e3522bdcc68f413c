/*
 * Checks how an inventory sorts the files below a recordings folder into recording items and other
 * files, and which recordings it counts as unfinished. Each test builds a small tree in a
 * temporary home and passes the root, a scope and a file system to RecordingInventory::of, which
 * returns lists, a count and byte sums. The first four tests read through the host file system;
 * the last one uses a fake that fails chosen operations. Expected paths are relative to the root
 * and in sorted order.
 */
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Storage/RecordingInventory.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using Item = RecordingInventory::Item;
using Scope = RecordingInventory::Scope;

// Drops the sizes so that a test can compare names alone. The order of the items is kept, so a
// wrongly sorted inventory still fails.
std::vector<std::string> pathsOf(const std::vector<Item>& items) {
    std::vector<std::string> paths;
    for (const auto& item : items)
        paths.push_back(item.relativePath);
    return paths;
}

class RecordingInventoryTest : public ::testing::Test {
protected:
    TempHome home;
    // Built from home, which must therefore be declared first. The Cyrillic name puts the whole
    // tree below a non-ASCII path.
    fs::path root = home.path() / "Записи";
    HostFileSystem host;
};

TEST_F(RecordingInventoryTest, SameBaseInTwoDayFoldersIsTwoRecordings) {
    // Folder and base name together identify a recording: this transcript finishes recording_A in
    // 03/01, while the recording_A in 03/02 has none and stays unfinished.
    put(root / "2025/03/01/recording_A_mic.caf", "1234");
    put(root / "2025/03/01/recording_A_transcript.json", "{}");
    put(root / "2025/03/02/recording_A_mic.caf", "123456");

    const auto unfinished = RecordingInventory::of(root, Scope::unfinishedRecordings, host);
    EXPECT_EQ(unfinished.items, (std::vector<Item>{{"2025/03/02/recording_A_mic.caf", 6}}));
    EXPECT_EQ(unfinished.unfinishedRecordings, 1);
    EXPECT_EQ(unfinished.bytes(), 6);

    // The wider scope changes the items but not the count: the sizes add up to 4 + 2 + 6 = 12
    // bytes, and still one recording is unfinished.
    const auto everything = RecordingInventory::of(root, Scope::everything, host);
    EXPECT_EQ(everything.items, (std::vector<Item>{{"2025/03/01/recording_A_mic.caf", 4},
                                                   {"2025/03/01/recording_A_transcript.json", 2},
                                                   {"2025/03/02/recording_A_mic.caf", 6}}));
    EXPECT_EQ(everything.unfinishedRecordings, 1);
    EXPECT_EQ(everything.bytes(), 12);
}

TEST_F(RecordingInventoryTest, OnlyTheDeliveredTranscriptFinishesARecording) {
    put(root / "recording_P_mic.caf");
    // Neither a pending transcript nor a job file finishes recording_P, so all three of its files
    // are listed. recording_F has its transcript and drops out together with its audio.
    put(root / "recording_P_transcript.pending.json");
    put(root / "recording_P.job.json");
    put(root / "recording_F_merged.m4a");
    put(root / "recording_F_transcript.json");

    const auto inventory = RecordingInventory::of(root, Scope::unfinishedRecordings, host);
    EXPECT_EQ(inventory.unfinishedRecordings, 1);
    EXPECT_EQ(pathsOf(inventory.items),
              (std::vector<std::string>{"recording_P.job.json", "recording_P_mic.caf",
                                        "recording_P_transcript.pending.json"}));
}

TEST_F(RecordingInventoryTest, UnrelatedFilesAreListedApartAndNeverMoved) {
    // A folder the user also keeps other things in.
    put(root / "song.mp3", "abc");
    put(root / "2025/03/01/note.txt", "de");
    put(root / "2025/03/01/recording_A_mic.caf");
    put(root / "2025/03/01/recording_A_transcript.json");
    // The application's own items travel with the recordings.
    put(root / "Расшифровки/2025-03-05 09-05 Встреча.md");
    put(root / ".velnor-write-test-6F1C0B8A-2D7E-4E55-9A70-1B8E0C1B2D33");
    // ...but only where the application puts them.
    put(root / "2025/Расшифровки/elsewhere.md");

    // The scope filters only the items, so both passes expect the same other files.
    for (Scope scope : {Scope::everything, Scope::unfinishedRecordings}) {
        SCOPED_TRACE(toString(scope));
        const auto inventory = RecordingInventory::of(root, scope, host);
        EXPECT_EQ(
            pathsOf(inventory.otherFiles),
            (std::vector<std::string>{"2025/03/01/note.txt", "2025/Расшифровки/elsewhere.md", "song.mp3"}));
        // 3 bytes of "abc", 2 of "de" and the single byte put writes when no text is given.
        EXPECT_EQ(inventory.otherBytes(), 6);
    }

    EXPECT_EQ(pathsOf(RecordingInventory::of(root, Scope::everything, host).items),
              (std::vector<std::string>{
                  ".velnor-write-test-6F1C0B8A-2D7E-4E55-9A70-1B8E0C1B2D33", "2025/03/01/recording_A_mic.caf",
                  "2025/03/01/recording_A_transcript.json", "Расшифровки/2025-03-05 09-05 Встреча.md"}));
    // recording_A has its transcript, and the application's own items belong to no unfinished
    // recording, so nothing is left in this scope.
    EXPECT_TRUE(RecordingInventory::of(root, Scope::unfinishedRecordings, host).items.empty());
}

TEST_F(RecordingInventoryTest, ListsOnlyRegularFilesAtEveryDepthInPathOrder) {
    put(root / "z/recording_Z_mic.caf");
    put(root / "a/b/c/d/e/recording_E_mic.caf");
    put(root / ".hidden/recording_H_mic.caf");
    put(root / "recording_R_system.caf");
    // Finder metadata and a half-written partial copy belong to neither list: they are missing
    // from the items, and otherFiles stays empty.
    put(root / ".DS_Store");
    put(root / "2025/03/01/.DS_Store");
    put(root / "2025/03/01/.recording_R_mic.caf.velnor-partial", "half");
    fs::create_directories(root / "empty/folder");
    // Links are neither followed nor listed, even when they point at recordings.
    put(home.path() / "outside/recording_O_mic.caf");
    // Following this link would add recording_O; listing the next one would add recording_L for
    // the same audio as recording_R.
    fs::create_directory_symlink(home.path() / "outside", root / "linked");
    fs::create_symlink(root / "recording_R_system.caf", root / "recording_L_system.caf");

    const auto inventory = RecordingInventory::of(root, Scope::everything, host);
    EXPECT_EQ(pathsOf(inventory.items),
              (std::vector<std::string>{".hidden/recording_H_mic.caf", "a/b/c/d/e/recording_E_mic.caf",
                                        "recording_R_system.caf", "z/recording_Z_mic.caf"}));
    EXPECT_TRUE(inventory.otherFiles.empty());
    EXPECT_EQ(inventory.unfinishedRecordings, 4);
}

TEST_F(RecordingInventoryTest, WhatCannotBeReadIsLeftOut) {
    EXPECT_EQ(RecordingInventory::of(root / "missing", Scope::everything, host), RecordingInventory{});

    put(root / "2025/03/01/recording_A_mic.caf");
    put(root / "2025/03/02/recording_B_mic.caf");
    put(root / "2025/03/03/recording_C_mic.caf");
    sim::FakeFileSystem fake;
    // One folder that cannot be listed and one file that cannot be examined cost only themselves:
    // B and C vanish from the items and from the count, and A is still found.
    fake.fail(sim::FileOperation::list, root / "2025/03/02", EACCES);
    fake.fail(sim::FileOperation::lstat, root / "2025/03/03/recording_C_mic.caf", EIO);

    const auto inventory = RecordingInventory::of(root, Scope::everything, fake);
    EXPECT_EQ(pathsOf(inventory.items), (std::vector<std::string>{"2025/03/01/recording_A_mic.caf"}));
    EXPECT_EQ(inventory.unfinishedRecordings, 1);

    // With the root itself unreadable, the result equals an empty inventory, just as for a missing
    // folder, and no exception reaches the caller.
    fake.fail(sim::FileOperation::list, root, EACCES);
    EXPECT_EQ(RecordingInventory::of(root, Scope::everything, fake), RecordingInventory{});
}

} // namespace
} // namespace velnor
