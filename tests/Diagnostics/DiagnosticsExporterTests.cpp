/*
 * Covers the diagnostics export from the bottom up: the runner for child processes, the archive
 * step that scrubs logs and hands them to an external zip tool, and the interactive flow with its
 * save panel. The archive tests mostly use real files and real processes, and small shell scripts
 * take the tool's place to provoke failures. Finished archives are opened by a separate Python
 * reader. The interactive tests run on a manual scheduler, so work queued there advances only when
 * a test drives it. Failed exports are also checked for leftovers in the working and destination
 * folders.
 */
#include "Diagnostics/DiagnosticsExporter.hpp"
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Platform/Sim/RecordingWorkspace.hpp"
#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Async.hpp"
#include "Support/Dates.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Gzip.hpp"
#include "Support/Json.hpp"
#include "Support/ManualScheduler.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velnor {
namespace {

using ExportError = DiagnosticsExporter::ExportError;
using namespace std::chrono_literals;

// Every entry of a zip as an independent reader (Python's zipfile) sees it.
Json zipEntries(const fs::path& zip) {
    // Python is started directly, without a shell, so the path arrives as sys.argv[1] and needs no
    // quoting. Decoding is strict: an entry with invalid UTF-8 ends the script with an error and
    // fails the status check.
    PosixChildProcesses processes;
    const ChildProcessResult result =
        processes.run({"/usr/bin/python3",
                       {"-c",
                        "import json, sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "print(json.dumps({n: z.read(n).decode('utf-8') for n in z.namelist()}))\n",
                        zip.string()}});
    // EXPECT is used because the ASSERT macros return without a value, which this function cannot
    // do. The output is shown on failure since it includes what Python wrote to stderr.
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return json::parseJson(result.output);
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(found.begin(), found.end());
    return found;
}

// Writes an executable shell script that can take the archive tool's place. The owner's execute
// bit is needed, as the script is started as a program.
fs::path script(const fs::path& path, const std::string& body) {
    put(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Source logs, working files and the saved archive live in separate folders, so a leftover shows
// up in a plain listing. The paths are built from root, which therefore has to be declared first.
struct ExporterTest : ::testing::Test {
    TempFolder root;
    fs::path logs = root / "Logs";
    fs::path temporary = root / "tmp";
    fs::path saved = root / "Downloads";
    fs::path destination = saved / "velnor-diagnostics.zip";
    PosixChildProcesses processes;

    void SetUp() override {
        fs::create_directories(logs);
        fs::create_directories(temporary);
        fs::create_directories(saved);
    }

    // VELNOR_ARCHIVE_TOOL comes from the build and names the real tool; tests of failures pass
    // their own program.
    DiagnosticsExporter::ArchiveTool tool(fs::path program = VELNOR_ARCHIVE_TOOL) {
        return {processes, std::move(program)};
    }

    // Exports with a fixed manifest and two user names, one of them just two letters long, which
    // the scrubbing is expected to leave alone.
    fs::path run(const DiagnosticsExporter::ArchiveTool& with) {
        return DiagnosticsExporter::exportArchive(logs, destination, "{\"app\": 1}", {"ivan.petrov", "Al"},
                                                  temporary, with);
    }

    // No staging folder, no partial archive, and whatever was at the destination before.
    void expectNothingLeftBehind(const std::vector<std::string>& savedFiles) {
        // The working folder must be empty, and the listing of the destination folder would reveal
        // a partial archive under a different name.
        EXPECT_TRUE(names(temporary).empty());
        EXPECT_EQ(names(saved), savedFiles);
    }
};

TEST_F(ExporterTest, ArchiveHoldsTheScrubbedLogsTheirDecompressedRotationsAndTheManifest) {
    // Three cases in one file: a user name in different letter case, the two-letter name, and a
    // byte that is not valid UTF-8. They come out as <user>, unchanged, and U+FFFD (the bytes ef
    // bf bd).
    put(logs / "velnor.log", "login IVAN.Petrov ok\nAl was here\nbad \xff byte\n");
    // Stored in the archive decompressed, so its entry loses the .gz suffix.
    put(logs / "velnor.log.1.gz", Gzip::compress("older line of ivan.petrov\n"));
    // A rotation that cannot be decompressed is left out and does not fail the export.
    put(logs / "velnor.log.2.gz", "not gzip at all");
    put(logs / "other.txt", "unrelated");
    put(destination, "the previous archive");

    EXPECT_EQ(run(tool()), destination);

    const Json entries = zipEntries(destination);
    // Three entries: the live log, the one good rotation and the manifest. The broken rotation and
    // other.txt are absent.
    EXPECT_EQ(entries.size(), 3u) << entries.dump();
    EXPECT_EQ(entries.value("velnor.log", ""), "login <user> ok\nAl was here\nbad \xef\xbf\xbd byte\n");
    EXPECT_EQ(entries.value("velnor.log.1", ""), "older line of <user>\n");
    EXPECT_EQ(entries.value("manifest.json", ""), "{\"app\": 1}");
    expectNothingLeftBehind({"velnor-diagnostics.zip"});
}

TEST_F(ExporterTest, UnreadableLogsAreLeftOutAndTheExportStillSucceeds) {
    put(logs / "velnor.log", "kept\n");
    put(logs / "velnor.log.1", "unreadable\n");
    fs::permissions(logs / "velnor.log.1", fs::perms::none);
    // A folder whose name starts like a log file must not be taken for one.
    fs::create_directories(logs / "velnor.logs");
    // Within this test the local flag hides the fixture's root folder.
    const bool root = geteuid() == 0; // root reads whatever the mode says

    run(tool());
    const Json entries = zipEntries(destination);
    EXPECT_EQ(entries.value("velnor.log", ""), "kept\n");
    EXPECT_EQ(entries.contains("velnor.log.1"), root);
    EXPECT_FALSE(entries.contains("velnor.logs"));

    // A missing log folder is no error either. The second export replaces the first archive, so
    // the single entry cannot be a remnant.
    fs::remove_all(logs);
    run(tool());
    EXPECT_EQ(zipEntries(destination).size(), 1u); // the manifest alone
}

TEST_F(ExporterTest, ToolFailuresBecomeZipFailedAndLeaveTheOldArchiveAndNoWorkingFiles) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // A tool that prints nothing is reported by its exit code, and printed text is trimmed and
    // used instead. A tool ended by a signal is reported by the signal number, here 9, after it
    // has already written a file at its second argument.
    const std::vector<Case> cases = {
        {"exit 12", "Не удалось упаковать архив: exit 12"},
        {"echo '  disk full '; exit 1", "Не удалось упаковать архив: disk full"},
        {"echo partial > \"$2\"; kill -9 $$", "Не удалось упаковать архив: exit 9"},
    };
    put(logs / "velnor.log", "line\n");
    put(destination, "the previous archive");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            run(tool(script(root / "tool.sh", c.body)));
            // Reached only if the export returned normally; without this line a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ExportError& error) {
            EXPECT_EQ(error.kind(), ExportError::Kind::zipFailed);
            EXPECT_EQ(error.description(), c.expected);
        }
        expectNothingLeftBehind({"velnor-diagnostics.zip"});
        // The content is compared as well as the name, since a replaced archive would look the
        // same in the listing.
        EXPECT_EQ(readFile(destination), "the previous archive");
    }
}

TEST_F(ExporterTest, ToolThatCannotStartBecomesZipFailed) {
    try {
        run(tool(root / "missing-tool"));
        ADD_FAILURE() << "no error";
    } catch (const ExportError& error) {
        EXPECT_EQ(error.kind(), ExportError::Kind::zipFailed);
        EXPECT_TRUE(error.description().starts_with("Не удалось упаковать архив: ")) << error.description();
    }
    // Nothing was at the destination beforehand, so the folder has to stay empty.
    expectNothingLeftBehind({});
}

TEST_F(ExporterTest, ToolThatIgnoresTerminationIsKilledAndTheExportFails) {
    // Ignores SIGTERM and never finishes; only SIGKILL ends it.
    auto hung =
        tool(script(root / "tool.sh", "trap '' TERM\necho started > \"$2\"\nwhile :; do sleep 0.05; done"));
    // Short limits keep the test quick: SIGTERM is due after 200 ms and SIGKILL 100 ms later. The
    // timeout also appears in the message, as 0.2 seconds.
    hung.timeout = 200ms;
    hung.terminateGrace = 100ms;
    try {
        run(hung);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& error) {
        // The message names velnor-archive-tool although the program run here is tool.sh, so the
        // name is not taken from the path.
        EXPECT_EQ(error.description(), "Не удалось упаковать архив: velnor-archive-tool не ответил за 0.2 с");
    }
    expectNothingLeftBehind({});
}

// A stand-in that only records the request and answers as a program still running at its deadline.
struct TimedOutProcesses : ChildProcesses {
    // Empty until run is called, which lets the test tell whether the process was requested at
    // all.
    std::optional<ChildProcessRequest> request;
    ChildProcessResult run(const ChildProcessRequest& given) override {
        request = given;
        return {.timedOut = true};
    }
};

TEST_F(ExporterTest, ZipStepWaitsTwoMinutesThenThreeAndThreeSeconds) {
    TimedOutProcesses stalled;
    try {
        DiagnosticsExporter::exportArchive(logs, destination, "{}", {}, temporary, {stalled, "/opt/tool"});
        ADD_FAILURE() << "no error";
    } catch (const ExportError& error) {
        EXPECT_EQ(error.description(), "Не удалось упаковать архив: velnor-archive-tool не ответил за 120 с");
    }
    // Has to stop the test on failure, because the lines below dereference the request.
    ASSERT_TRUE(stalled.request);
    EXPECT_EQ(stalled.request->timeout, 120s);
    EXPECT_EQ(stalled.request->terminateGrace, 3s);
    EXPECT_EQ(stalled.request->killGrace, 3s);
    EXPECT_EQ(stalled.request->arguments.at(0), "zip");
    expectNothingLeftBehind({});
}

TEST(DiagnosticsExporterNames, DefaultFileNameHasNoColons) {
    const Date moment = *parseIso8601("2025-03-01T09:15:00Z");
    // Just the colons of the time change: 09:15:00 becomes 09-15-00, while the rest of the ISO
    // form stays.
    EXPECT_EQ(DiagnosticsExporter::defaultFileName(moment), "velnor-diagnostics-2025-03-01T09-15-00Z.zip");
}

TEST(DiagnosticsExporterNames, LogFolderIsRevealedOnlyWhenTheLogHasOne) {
    sim::RecordingWorkspace workspace;
    // Without a folder the call does nothing, and the workspace records no request.
    DiagnosticsExporter::revealLogFolder(workspace, std::nullopt);
    EXPECT_TRUE(workspace.revealedFiles().empty());
    DiagnosticsExporter::revealLogFolder(workspace, fs::path("/home/u/.local/state/Velnor"));
    EXPECT_EQ(workspace.revealedFiles(), std::vector<fs::path>{"/home/u/.local/state/Velnor"});
}

TEST(ChildProcesses, ChildSeesNoInheritedDescriptorAndItsOutputIsCaptured) {
    const int leaked = open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    PosixChildProcesses processes;
    const ChildProcessResult result =
        processes.run({"/bin/sh",
                       {"-c", "[ -e /proc/$$/fd/$1 ] && echo inherited; echo out; echo err >&2; exit 3", "sh",
                        std::to_string(leaked)}});
    // Closed only after the run, since the descriptor must be open in the parent while the child
    // starts for the check to mean anything. The child looks for that number under /proc, so the
    // test needs Linux.
    close(leaked);
    EXPECT_EQ(result.exitStatus, 3);
    // Both streams land in one string, in the order written. An inherited descriptor would put a
    // further line in front.
    EXPECT_EQ(result.output, "out\nerr\n");
    EXPECT_FALSE(result.timedOut);
}

// What a program that outlives its deadline gets, by the request's grace after SIGTERM; it notes
// SIGTERM and goes on, or ends a while after it.
TEST(ChildProcesses, TheStopAtTheDeadlineFollowsTheRequest) {
    using std::chrono::milliseconds;
    // The handler prints and returns, so the loop goes on and only SIGKILL can end the script.
    const std::string ignoresTerm = "trap 'echo term' TERM; echo start; while :; do sleep 0.05; done";
    const std::string endsLate =
        "trap 'sleep 0.3; echo late; exit 5' TERM; echo start; while :; do sleep 0.05; done";
    struct Case {
        const char* name;
        std::string script;
        // A positive grace means SIGTERM, then SIGKILL once it has run out. Zero skips SIGTERM,
        // and no value sends SIGTERM without a SIGKILL following that grace.
        std::optional<milliseconds> terminateGrace;
        std::string output;
        // Exactly one of exitStatus and signal is expected, depending on whether the script exited
        // by itself or was killed.
        std::optional<int> exitStatus;
        std::optional<int> signal;
    };
    // In the first case SIGTERM comes at 300 ms and SIGKILL at about 600 ms. In the last, SIGTERM
    // also comes at 300 ms, and the script exits with 5 about 300 ms later.
    const Case cases[] = {
        {"SIGTERM, then SIGKILL", ignoresTerm, milliseconds(300), "start\nterm\n", std::nullopt, SIGKILL},
        {"SIGKILL alone", ignoresTerm, milliseconds(0), "start\n", std::nullopt, SIGKILL},
        {"SIGTERM alone, waited for", endsLate, std::nullopt, "start\nlate\n", 5, std::nullopt},
    };
    PosixChildProcesses processes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildProcessResult result = processes.run({.executable = "/bin/sh",
                                                         .arguments = {"-c", c.script},
                                                         .timeout = milliseconds(300),
                                                         .terminateGrace = c.terminateGrace,
                                                         .killGrace = milliseconds(3'000)});
        // Holds for the script that exits with its own status too: passing the deadline is what
        // counts, not how the program ended.
        EXPECT_TRUE(result.timedOut);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.signal, c.signal);
    }
}

TEST(ChildProcesses, OutputIsKeptUpToItsCapAndPassedOnWholeAndAFailedStartSaysSo) {
    PosixChildProcesses processes;
    std::string seen;
    const ChildProcessResult result =
        processes.run({.executable = "/bin/sh",
                       .arguments = {"-c", "printf abcdefgh; printf ijkl >&2"},
                       .maxOutputBytes = 4,
                       .onOutput = [&](std::string_view bytes) { seen.append(bytes); }});
    EXPECT_EQ(result.exitStatus, 0);
    // The cap of 4 cuts only the stored output. The callback still gets all 12 bytes from both
    // streams, and the child runs on to a normal exit.
    EXPECT_EQ(result.output, "abcd");
    EXPECT_EQ(seen, "abcdefghijkl");

    try {
        // A program that cannot be started raises an error instead of giving a result, so callers
        // must handle both.
        processes.run({.executable = "/nonexistent/velnor-tool"});
        ADD_FAILURE() << "started";
    } catch (const Error& error) {
        EXPECT_TRUE(error.description().starts_with("Не удалось запустить /nonexistent/velnor-tool"))
            << error.description();
    }
}

// The interactive export on mock time, with the application's log writer on the home's log folder.
struct InteractiveExportTest : ::testing::Test {
    TempHome home;
    fs::path logs = home.folders().logs();
    ManualScheduler scheduler;
    sim::ScriptedDialogs dialogs;
    PosixChildProcesses processes;
    // The missing second value is the model, which the manifest shows as a question mark.
    sim::FixedSystemInformation system{"Debian 12", std::nullopt};
    std::unique_ptr<VelLogWriter> writer;
    // Declared after writer, so it is destroyed first, while the writer it was given still exists.
    std::optional<VelLog::ScopedWriter> installed;

    void SetUp() override {
        VelLogWriter::Options options;
        // The log is written into the very folder that the tests export.
        options.file = logs / "velnor.log";
        writer =
            std::make_unique<VelLogWriter>(std::move(options), scheduler, scheduler.makeExecutor("vellog"));
        installed.emplace(*writer);
    }

    DiagnosticsExporter::Interactive interactive(std::optional<fs::path> logDirectory) {
        return {dialogs,
                home.folders(),
                scheduler,
                scheduler,
                {processes, VELNOR_ARCHIVE_TOOL},
                std::move(logDirectory),
                [this] {
                    // The callback captures the fixture, which must outlive the export. The counts
                    // 2 and 1 return in the manifest as pendingTranscripts and deadLetters.
                    return DiagnosticsExporter::buildManifest(scheduler.now(), BundleInfo("/nowhere"), system,
                                                              2, 1);
                },
                [](const std::optional<std::string>& userName) {
                    // Throws if there is no user name, so a test without one has to end before the
                    // names are requested.
                    return std::vector<std::string>{userName.value()};
                }};
    }

    std::optional<fs::path> exportFor(std::optional<fs::path> logDirectory) {
        auto handle =
            spawn(scheduler, DiagnosticsExporter::exportWithSavePanel("Марина", interactive(logDirectory)));
        // The export advances only while the scheduler is driven. The dialogs answer from their
        // script, so one run to idle is enough to finish it.
        scheduler.runUntilIdle();
        EXPECT_TRUE(handle.isDone());
        return handle.get();
    }

    bool logged(std::string_view event) {
        // The writer works on an executor of this scheduler, so pending records have to be run
        // through before the file is read.
        scheduler.runUntilIdle();
        for (const VelLog::Event& record : readLogEvents(logs / "velnor.log"))
            if (record.event == event)
                return true;
        return false;
    }
};

TEST_F(InteractiveExportTest, SavedArchiveHoldsTheLiveLogAndTheManifestAndTheExportIsLogged) {
    // The note has the user name in lower case while the export is given it capitalised, so
    // scrubbing must ignore case in Cyrillic as well.
    VelLog::info(VelLog::Category::system, "userSeen", {{"note", "с марина"}});
    const fs::path chosen = home.path() / "Desktop" / "diag.zip";
    fs::create_directories(chosen.parent_path());
    // Must be set before the export starts; with no answer scripted, the panel counts as
    // cancelled.
    dialogs.answerSave(chosen);

    EXPECT_EQ(exportFor(logs), chosen);

    ASSERT_EQ(dialogs.saveRequests().size(), 1u);
    const Dialogs::SaveRequest& request = dialogs.saveRequests().front();
    EXPECT_EQ(request.title, "Сохранить диагностику");
    // Mock time stands still here, so the name can be computed again after the export.
    EXPECT_EQ(request.proposedName, DiagnosticsExporter::defaultFileName(scheduler.now()));
    EXPECT_EQ(request.allowedExtensions, std::vector<std::string>{"zip"});
    EXPECT_TRUE(request.canCreateFolders);
    EXPECT_EQ(request.startFolder, home.path() / "Downloads");

    const Json entries = zipEntries(chosen);
    const std::string log = entries.value("velnor.log", "");
    EXPECT_NE(log.find("userSeen"), std::string::npos) << log; // flushed before it was read
    EXPECT_NE(log.find("<user>"), std::string::npos) << log;
    // The search leaves out the first letter, so it would find the name in either case.
    EXPECT_EQ(log.find("арина"), std::string::npos) << log;
    const Json manifest = json::parseJson(entries.value("manifest.json", ""));
    EXPECT_EQ(manifest["app"]["version"], "?");
    EXPECT_EQ(manifest["system"]["os"], "Debian 12");
    EXPECT_EQ(manifest["system"]["model"], "?");
    EXPECT_EQ(manifest["pendingTranscripts"], 2);
    EXPECT_EQ(manifest["deadLetters"], 1);
    EXPECT_EQ(manifest["timestamp"], formatIso8601(scheduler.now()));
    EXPECT_TRUE(logged("diagnosticsExported"));
}

TEST_F(InteractiveExportTest, NoLogFolderFailsBeforeAnyPanel) {
    // Spawned directly rather than through exportFor, so that the error can be caught from get().
    auto handle =
        spawn(scheduler, DiagnosticsExporter::exportWithSavePanel(std::nullopt, interactive(std::nullopt)));
    scheduler.runUntilIdle();
    try {
        handle.get();
        ADD_FAILURE() << "no error";
    } catch (const ExportError& error) {
        EXPECT_EQ(error.kind(), ExportError::Kind::noLogDirectory);
        EXPECT_EQ(error.description(), "Папка логов не найдена");
    }
    EXPECT_TRUE(dialogs.saveRequests().empty());
}

TEST_F(InteractiveExportTest, CancelledPanelGivesNothingAndLeavesNoWorkingFolder) {
    // No answer has been scripted, which the export takes as a cancelled panel and not as an
    // error.
    EXPECT_EQ(exportFor(logs), std::nullopt);
    EXPECT_EQ(dialogs.saveRequests().size(), 1u);
    EXPECT_TRUE(names(home.folders().temporary()).empty());
    EXPECT_FALSE(logged("diagnosticsExported"));
}

} // namespace
} // namespace velnor
