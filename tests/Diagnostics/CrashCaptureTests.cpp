// Crashes captured by Velnor's own handler on Linux: the record a crashing process leaves, read at the
// next start and merged into the crash report of the session marker.

#include "Diagnostics/CrashReporterRig.hpp"
#include "Diagnostics/MetricKitCrashSubscriber.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/LinuxCrashCapture.hpp"
#include "Platform/Sim/ScriptedSystemCrashSource.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Support/Files.hpp"
#include "Support/SerialQueue.hpp"
#include "test-server/TestServer.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

using namespace velnor;
using namespace velnor::crashtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A complete record: a header with the format version, one field per line, and "end" as proof that
// writing was finished. A frame holds an address, an offset and the module path; the parsed call
// stack exposes the last two as offsetIntoBinaryTextSegment and binaryName.
const std::string kRecord = "velnor-crash 1\n"
                            "pid 4711\n"
                            "signal 11\n"
                            "code 1\n"
                            "version 1.4.0\n"
                            "build 27\n"
                            "frame 0x55d0c0de1234 0x1234 /opt/Velnor.app/Contents/MacOS/velnor\n"
                            "frame 0x7f00aa0010 0x29d90 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                            "end\n";

// Starts the crashing program with the sanitizers' own handling of the signals off, so that ours runs,
// and waits for it; its wait status.
int runCrashingChild(const fs::path& data, const std::string& mode) {
    const std::string program = VELNOR_CRASH_CHILD;
    const std::string off = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                            "allow_user_segv_handler=1:detect_leaks=0";
    std::vector<std::string> args{program, data.string(), mode};
    // execve() gets exactly this environment, so nothing from the test run's own, such as other
    // sanitizer options, reaches the child.
    std::vector<std::string> env{"ASAN_OPTIONS=" + off, "UBSAN_OPTIONS=" + off, "TSAN_OPTIONS=" + off,
                                 "HOME=" + data.string()};
    // The pointers refer to the strings in `args`, which must not change until execve(). The
    // arrays are built before the fork because, in a process with several threads, the child may
    // use nothing but async-signal-safe calls until then, which excludes allocation.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Discards what the crashing child writes to standard error. If the program cannot be
        // started, the child exits with 127, which is no death by signal and so fails the callers'
        // WIFSIGNALED check.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// runCrashingChild() returns just the wait status, so the child's pid is recovered from the name
// of its record file. Without a record the expectation fails and the result is 0.
std::int32_t onlyRecordPid(const fs::path& data) {
    std::vector<std::int32_t> pids;
    for (const auto& item : fs::directory_iterator(LinuxCrashCapture::folder(data)))
        pids.push_back(std::stoi(item.path().stem().string()));
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? 0 : pids[0];
}

} // namespace

TEST(LinuxCrashRecord, OnlyACompleteRecordOfOurFormatIsRead) {
    const auto crash = LinuxCrashCapture::parseRecord(kRecord);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->pid, 4711);
    EXPECT_EQ(crash->signal, 11);
    EXPECT_EQ(crash->signalCode, 1);
    EXPECT_EQ(crash->appVersion, "1.4.0");
    EXPECT_EQ(crash->build, "27");
    const auto stack = nlohmann::json::parse(*crash->callStack);
    EXPECT_EQ(stack["callStacks"][0]["frames"][1]["binaryName"], "/usr/lib/x86_64-linux-gnu/libc.so.6");
    EXPECT_EQ(stack["callStacks"][0]["frames"][0]["offsetIntoBinaryTextSegment"], "0x1234");
    EXPECT_EQ(MetricKitCrashSubscriber::summary(*crash), "crash signal=11 code=1");

    // The second text lacks just the final "end\n", which is 4 characters long. The third stops
    // after "code 1", one character before that line's newline. The byte before "ELF" is a literal
    // of its own because the hex escape would otherwise take in the "E". The others show that a
    // closing "end" is not enough: the header must carry version 1, the pid must be present and
    // numeric, and a frame needs more than its address.
    const std::vector<std::string> bad = {
        "",
        kRecord.substr(0, kRecord.size() - 4),
        kRecord.substr(0, 40),
        "\x7f"
        "ELF garbage\n",
        "Process 4711 (velnor) of user 1000 dumped core.\nend\n",
        "velnor-crash 2\npid 1\nsignal 11\nend\n",
        "velnor-crash 1\nsignal 11\nend\n",
        "velnor-crash 1\npid x\nsignal 11\nend\n",
        "velnor-crash 1\npid 1\nsignal 11\nframe 0x1\nend\n",
    };
    for (const std::string& text : bad)
        EXPECT_EQ(LinuxCrashCapture::parseRecord(text), std::nullopt) << text;
}

TEST(LinuxCrashRecord, RecordsOfEarlierRunsAreDeliveredOnceAndDamagedOnesDropped) {
    TempFolder folder;
    fs::create_directories(LinuxCrashCapture::folder(folder.path()));
    atomicReplace(LinuxCrashCapture::recordPath(folder.path(), 4711), kRecord);
    atomicReplace(LinuxCrashCapture::recordPath(folder.path(), 4712), "velnor-crash 1\npid 4712\nsig");
    atomicReplace(LinuxCrashCapture::recordPath(folder.path(), 4713), "");
    // The text inside says pid 4711, yet the file must stay, so the running process's record is
    // recognized by its file name and not by its content.
    atomicReplace(LinuxCrashCapture::recordPath(folder.path(), 999), kRecord);

    LinuxCrashRecords records(folder.path(), 999);
    std::vector<std::vector<CrashDiagnostic>> deliveries;
    // Delivery happens inside the registration, in one batch, which is why the result can be
    // checked without waiting. Damaged files are deleted too, so they are not read again at later
    // starts.
    records.registerSubscriber([&](std::vector<CrashDiagnostic> crashes) { deliveries.push_back(crashes); });
    ASSERT_EQ(deliveries.size(), 1u);
    ASSERT_EQ(deliveries[0].size(), 1u);
    EXPECT_EQ(deliveries[0][0].pid, 4711);
    EXPECT_FALSE(fs::exists(LinuxCrashCapture::recordPath(folder.path(), 4711)));
    EXPECT_FALSE(fs::exists(LinuxCrashCapture::recordPath(folder.path(), 4712)));
    EXPECT_FALSE(fs::exists(LinuxCrashCapture::recordPath(folder.path(), 4713)));
    EXPECT_TRUE(fs::exists(LinuxCrashCapture::recordPath(folder.path(), 999))) << "the running process's own";

    records.registerSubscriber([&](std::vector<CrashDiagnostic> crashes) { deliveries.push_back(crashes); });
    EXPECT_EQ(deliveries.size(), 1u) << "a second registration delivers nothing";
}

TEST(MetricKitCrashSubscriber, HandsEveryCrashToTheMainQueueInOrderWithOneHop) {
    ManualScheduler scheduler;
    sim::ScriptedSystemCrashSource source;
    std::vector<std::pair<std::string, bool>> received;
    MetricKitCrashSubscriber subscriber(source, scheduler, [&](const MetricKitCrash& crash) {
        received.emplace_back(crash.summary, scheduler.isCurrent());
    });
    source.stage({.signal = 6, .terminationReason = std::string(300, 'r'), .pid = 1});
    source.stage({.signal = 11, .signalCode = 2, .pid = 2});
    subscriber.registerWithSource();
    EXPECT_TRUE(received.empty()) << "delivered on the main queue, not on the source's thread";
    // Two crashes but one task: the whole batch crosses to the main queue together, which keeps
    // its order.
    EXPECT_EQ(scheduler.runUntilIdle(), 1u);
    ASSERT_EQ(received.size(), 2u);
    // The reason of 300 characters is cut to 200. A missing signal code leaves out the "code="
    // part instead of showing a zero.
    EXPECT_EQ(received[0].first, "crash signal=6 reason=" + std::string(200, 'r'));
    EXPECT_EQ(received[1].first, "crash signal=11 code=2");
    EXPECT_TRUE(received[0].second);

    subscriber.didReceive({});
    EXPECT_EQ(scheduler.runUntilIdle(), 0u) << "nothing to hand over starts nothing";
    subscriber.unregister();
    EXPECT_FALSE(source.isRegistered());
}

TEST(CrashReporterSystemCrash, IsSameBuildFollowsItsRules) {
    auto crash = [](std::optional<std::string> version, std::optional<std::string> build) {
        return MetricKitCrash{"crash", std::nullopt, std::move(version), std::move(build), 1};
    };
    // Missing information counts as a match: no version text on one side, or neither version nor
    // build on the other. Otherwise one equal part is enough, so "1.4.0 (27)" matches 1.4.0 with
    // build 99, and "2.0.0 (27)" matches 1.5.0 with build 27. With different versions, a build
    // missing on either side does not help.
    EXPECT_TRUE(CrashReporter::isSameBuild(std::nullopt, crash("1.0", "1")));
    EXPECT_TRUE(CrashReporter::isSameBuild("9.9 (9)", crash(std::nullopt, std::nullopt)));
    EXPECT_TRUE(CrashReporter::isSameBuild("1.4.0 (27)", crash("1.4.0", "27")));
    EXPECT_TRUE(CrashReporter::isSameBuild("1.4.0 (27)", crash("1.4.0", "99")));
    EXPECT_FALSE(CrashReporter::isSameBuild("1.4.0", crash("1.5.0", "27")));
    EXPECT_TRUE(CrashReporter::isSameBuild("2.0.0 (27)", crash("1.5.0", "27")));
    EXPECT_FALSE(CrashReporter::isSameBuild("2.0.0 (28)", crash("1.5.0", "27")));
    EXPECT_FALSE(CrashReporter::isSameBuild("2.0.0 (28)", crash("1.5.0", std::nullopt)));
}

namespace {

// A second start of the application, on mock time against the test server, over the data folder a
// crashed child left.
class SecondStart : public ::testing::Test {
protected:
    SecondStart() {
        server.start();
        // Replaces the placeholder address and the missing token the client was constructed with.
        client.configure(server.baseURL(), std::string("device-token"));
    }
    std::shared_ptr<CrashReporter> makeReporter() { return rig.make(client, &client); }
    fs::path data() const { return rig.dataFolder(); }
    int drain(CrashReporter& reporter) {
        auto handle = rig.onMain([&] { return spawn(rig.scheduler, reporter.drain()); });
        // Runs mock time for up to 60 s. A drain that has not finished by then gives -1, which
        // cannot be mistaken for a count.
        EXPECT_TRUE(rig.scheduler.runUntil([&] { return handle.isDone(); }, 60s));
        return handle.isDone() ? handle.get() : -1;
    }
    // The launch and the subscriber, as the shell wires them.
    void launchAndSubscribe(CrashReporter& reporter, SystemCrashSource& source) {
        // The launch comes first so that a crash found through the session marker is already
        // queued when the captured one arrives and can be merged into it.
        rig.onMain([&] { reporter.launch("1.5.0", "31"); });
        subscriber = std::make_unique<MetricKitCrashSubscriber>(
            source, rig.scheduler,
            [&reporter](const MetricKitCrash& crash) { reporter.enqueueSystemCrash(crash); });
        subscriber->registerWithSource();
        rig.scheduler.runUntilIdle();
    }

    ReporterRig rig;
    testserver::TestServer server;
    CurlHttpTransport transport;
    SerialQueue clientQueue{"com.velnor.test.ServerClient"};
    ServerClient client{*Url::parse("http://127.0.0.1:1"),
                        std::nullopt,
                        transport,
                        rig.scheduler,
                        clientQueue,
                        ServerClient::Options{.appVersion = std::string("1.5.0 (31)")}};
    // Its callback refers to a reporter, and it is registered with a source, that are locals of
    // the test. A test that sets it must therefore reset it before returning, since the fixture
    // outlives those locals.
    std::unique_ptr<MetricKitCrashSubscriber> subscriber;
};

} // namespace

TEST_F(SecondStart, ANullDereferenceIsMergedIntoTheSessionMarkerCrashAndDelivered) {
    const int status = runCrashingChild(data(), "segv");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::int32_t childPid = onlyRecordPid(data());
    const std::string record = readFile(LinuxCrashCapture::recordPath(data(), childPid));
    EXPECT_NE(record.find("signal 11\n"), std::string::npos) << record;
    EXPECT_NE(record.find("velnor-crash-child"), std::string::npos) << "frames name their module";

    auto reporter = makeReporter();
    // The running pid differs from the child's, so the child's record counts as one of an earlier
    // run.
    LinuxCrashRecords records(data(), static_cast<std::int32_t>(::getpid()));
    launchAndSubscribe(*reporter, records);

    const auto entries = reporter->queue().entries();
    ASSERT_EQ(entries.size(), 1u) << "merged, not added";
    EXPECT_EQ(entries[0].kind, "crash");
    EXPECT_EQ(entries[0].crashedPid, childPid);
    EXPECT_EQ(entries[0].message, "crash signal=11 code=1");
    const auto context = *CrashReporter::decodeContext(*entries[0].context);
    EXPECT_EQ(context.at("detectedBy"), "sessionMarker+metricKit");
    // The crashed build is 30 while the launch above announced 31: the report must name the build
    // that crashed, not the one sending it.
    EXPECT_EQ(context.at("crashedVersion"), "1.5.0 (30)");
    EXPECT_EQ(rig.events("metricKitCrashMerged").size(), 1u);
    EXPECT_FALSE(fs::exists(LinuxCrashCapture::recordPath(data(), childPid)));

    EXPECT_EQ(drain(*reporter), 1);
    ASSERT_EQ(server.reports().size(), 1u);
    const std::string excerpt = Gzip::decompress(server.reports()[0].log->content);
    EXPECT_NE(excerpt.find("--- MetricKit call stack ---\n{\"callStacks\""), std::string::npos) << excerpt;
    EXPECT_EQ(server.reports()[0].appVersion, "1.5.0 (30)");

    // Once its report was sent, a crash of the same process is a detail of it; a second registration
    // finds nothing.
    sim::ScriptedSystemCrashSource later;
    // The queue was emptied by the drain, so there is no entry left to merge with. The known pid
    // makes this a "crash_detail" instead of a second crash.
    later.stage({.signal = 11, .signalCode = 1, .appVersion = "1.5.0", .build = "30", .pid = childPid});
    subscriber = std::make_unique<MetricKitCrashSubscriber>(
        later, rig.scheduler, [&](const MetricKitCrash& crash) { reporter->enqueueSystemCrash(crash); });
    subscriber->registerWithSource();
    rig.scheduler.runUntilIdle();
    ASSERT_EQ(reporter->queue().entries().size(), 1u);
    EXPECT_EQ(reporter->queue().entries()[0].kind, "crash_detail");
    EXPECT_EQ(CrashReporter::decodeContext(*reporter->queue().entries()[0].context)->at("detectedBy"),
              "metricKit");

    std::size_t delivered = 0;
    records.registerSubscriber([&](std::vector<CrashDiagnostic> crashes) { delivered += crashes.size(); });
    EXPECT_EQ(delivered, 0u);
    subscriber.reset();
}

TEST_F(SecondStart, AnUncaughtExceptionNamesItsTypeAndText) {
    const int status = runCrashingChild(data(), "throw");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    const std::int32_t childPid = onlyRecordPid(data());
    auto crash = LinuxCrashCapture::parseRecord(readFile(LinuxCrashCapture::recordPath(data(), childPid)));
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->terminationReason, "std::runtime_error: boom second line");
    // The first 18 characters end in "cod", so a code must follow the signal but its value is left
    // open.
    EXPECT_EQ(MetricKitCrashSubscriber::summary(*crash).substr(0, 18), "crash signal=6 cod");
    EXPECT_NE(MetricKitCrashSubscriber::summary(*crash).find(" reason=std::runtime_error: boom second line"),
              std::string::npos);
}

TEST_F(SecondStart, WithoutAQueuedCrashTheCapturedOneIsQueuedByItself) {
    auto reporter = makeReporter();
    sim::ScriptedSystemCrashSource source;
    source.stage({.signal = 11,
                  .signalCode = 1,
                  .callStack = std::string(R"({"callStacks":[]})"),
                  .appVersion = "1.4.0",
                  .build = "27",
                  .pid = 4711});
    // A crash with nothing but a signal is still queued; its entry has no pid and, lacking a call
    // stack, no log file.
    source.stage({.signal = 7});
    launchAndSubscribe(*reporter, source);
    const auto entries = reporter->queue().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, "crash");
    // The version comes from the crash itself and not from the launch, which announced 1.5.0 (31).
    EXPECT_EQ(entries[0].appVersion, "1.4.0 (27)");
    EXPECT_EQ(CrashReporter::decodeContext(*entries[0].context)->at("crashedVersion"), "1.4.0 (27)");
    EXPECT_EQ(Gzip::decompress(*reporter->queue().logData(entries[0])), R"({"callStacks":[]})");
    EXPECT_EQ(entries[1].crashedPid, std::nullopt);
    EXPECT_EQ(entries[1].logFile, std::nullopt);

    reporter->isEnabled = [] { return false; };
    // Emptied first, so that an entry found below could come only from the delivery made while
    // disabled. That delivery still crosses to the main queue, hence the run before the check.
    reporter->queue().removeAll();
    source.deliver({{.signal = 11, .pid = 5}});
    rig.scheduler.runUntilIdle();
    EXPECT_TRUE(reporter->queue().entries().empty()) << "nothing while disabled";
    subscriber.reset();
}
