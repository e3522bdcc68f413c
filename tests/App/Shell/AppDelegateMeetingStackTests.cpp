#include "App/Meeting/MeetingCoordinator.hpp"
#include "App/Shell/AppDelegateFixture.hpp"
#include "Services/Delivery/PendingTranscriptQueue.hpp"
#include "Services/Processing/ProcessingQueue.hpp"
#include "Services/Processing/TrackMixing.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Transcription/GigaAMTranscriber.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The delegate's meeting stack as the application builds it, processing recordings put on disk the
// way a stop leaves them.
class DelegateMeetingStack : public DelegateApp {
protected:
    DelegateMeetingStack() {
        build();
        delegate = &makeDelegate();
        // A paired device: the server takes its transcripts.
        environment->server().configure(AppConstants::serverBaseURL(environment->server().currentServerURL()),
                                        "device-token");
        delegate->settings().userName().set("Анна");
    }

    fs::path modelFolder() const { return *GigaAMModel::bundledDirectory(simulated.bundle); }
    MeetingCoordinator& coordinator() { return delegate->coordinator(); }
    std::vector<ProcessingJob> jobs() { return coordinator().processingQueue().jobs().get(); }

    // Two tracks of a short meeting in the recordings folder.
    ProcessingJob recording(const std::string& base) {
        using namespace speechtest;
        const fs::path folder = environment->storage().recordingsDirectory() / "2026-12-17";
        fs::create_directories(folder);
        ProcessingJob job{.id = Uuid::random()};
        job.createdAt = clock().now();
        job.micURL = folder / (base + "_mic.wav");
        job.systemURL = folder / (base + "_system.wav");
        job.duration = 4;
        writeWav(job.micURL, joined({silence(0.5), lowVoice(2.0), silence(1.5)}), rate, 1);
        writeWav(job.systemURL, joined({silence(0.5), brightVoice(2.0), silence(1.5)}), rate, 1);
        return job;
    }

    // Lets work on real threads (recognition, the model probe, the jobs' steps, the server) answer
    // while mock time moves at about its own pace.
    bool settleReal(const std::function<bool()>& done) {
        for (int step = 0; step < 1200 && !done(); ++step) {
            clock().advance(100ms);
            clock().runUntil(done, 100ms);
        }
        return done();
    }

    bool transcriptArrived(const ProcessingJob& job) {
        const std::string id = RecordingIdentity::clientJobIDForAudioURL(job.micURL).toString();
        for (const auto& transcript : server.transcripts())
            if (transcript.body.find(id) != std::string::npos)
                return true;
        return false;
    }

    AppDelegate* delegate = nullptr;
};

TEST_F(DelegateMeetingStack, RecordingsAreRecognisedByTheSharedRecogniserWithItsModelVerified) {
    const ProcessingJob job = recording("recording_20261217_100000");
    coordinator().processingQueue().enqueue(job);
    ASSERT_TRUE(settleReal([&] { return jobs().empty(); }));

    EXPECT_TRUE(transcriptArrived(job)) << coordinator().lastFailure().get().value_or("");
    EXPECT_EQ(coordinator().lastFailure().get(), std::nullopt);
    // The one the pipeline used is the process's, as dictation will find it.
    GigaAMTranscriber& shared = GigaAMTranscriber::shared();
    EXPECT_EQ(&shared, &environment->transcriber());
    EXPECT_EQ(shared.loadedDirectory(), modelFolder());
    EXPECT_EQ(shared.numThreads(), GigaAMTranscriber::defaultThreads());
    // Hashed once, then trusted by its fingerprint.
    EXPECT_EQ(environment->standardDefaults().stringForKey(std::string(GigaAMModel::verifiedKey)),
              GigaAMModel::fingerprint(modelFolder(), "318"));
}

// A damaged model is refused with its reason and remembered, so that no later launch tries it again;
// one the speech library would end the process on is found by the probe program, not by the
// application dying.
TEST_F(DelegateMeetingStack, ADamagedModelIsRefusedAndRemembered) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::string detail;
    };
    const Case cases[] = {
        {"a checksum that does not match",
         [](const fs::path& folder) {
             std::string sums = readFile(folder / "SHA256SUMS");
             const auto line = sums.find("  tokens.txt");
             ASSERT_NE(line, std::string::npos) << sums;
             sums.replace(line - 64, 64, std::string(64, '0'));
             atomicReplace(folder / "SHA256SUMS", sums, 0644);
         },
         "tokens.txt: контрольная сумма не совпала"},
        {"tokens that end the speech library's process",
         [](const fs::path& folder) {
             atomicReplace(folder / "tokens.txt", "<unk> 0\n▁при 1\nвет 2\n▁по 3\nка 4\nx 5\n", 0644);
             fs::remove(folder / "SHA256SUMS");
         },
         "модель не загружается"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        speechtest::copyModel(modelFolder());
        environment->standardDefaults().remove(std::string(GigaAMModel::corruptKey));
        c.damage(modelFolder());
        ASSERT_TRUE(GigaAMModel::isAvailable(environment->standardDefaults(), simulated.bundle));

        const ProcessingJob job = recording("recording_20261217_11000" + std::to_string(index++));
        coordinator().processingQueue().enqueue(job);
        ASSERT_TRUE(settleReal([&] { return jobs().empty(); }));

        EXPECT_EQ(coordinator().lastFailure().get(),
                  "Транскрипция не обработана: Файлы модели распознавания повреждены (" + c.detail +
                      "). Переустановите Velnor.");
        EXPECT_FALSE(transcriptArrived(job));
        EXPECT_TRUE(GigaAMModel::isKnownCorrupt(modelFolder(), environment->standardDefaults(), "318"));
        EXPECT_FALSE(coordinator().isMeetingModelReady());
        EXPECT_FALSE(GigaAMTranscriber::shared().loadedDirectory());
    }
}

// Holds a file's writer in its open() until released: a volume that stops answering. A guard ends the
// hold after a bound, so that a pipeline that waits for it in the test's own thread fails the test
// instead of hanging it.
class HungFile {
public:
    explicit HungFile(fs::path path)
        : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        guard_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 600s, [this] { return stop_; });
            releaseLocked();
        });
    }
    ~HungFile() {
        release();
        guard_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The writer's open() returns; it finds a pipe, which takes no audio file.
    void release() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        releaseLocked();
        changed_.notify_all();
    }
    bool released() const {
        std::lock_guard lock(mutex_);
        return fd_ >= 0;
    }

private:
    void releaseLocked() {
        // Read and write ends at once: neither waits, and the writer never meets a closed pipe.
        if (fd_ < 0)
            fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }

    fs::path path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int fd_ = -1;
    std::thread guard_;
};

TEST_F(DelegateMeetingStack, AJobWhoseMixHangsDoesNotHoldTheNextOne) {
    const ProcessingJob hanging = recording("recording_20261217_120000");
    const ProcessingJob next = recording("recording_20261217_130000");
    HungFile output(mergedOutputURL(hanging.micURL));
    coordinator().processingQueue().enqueue(hanging);
    coordinator().processingQueue().enqueue(next);
    ASSERT_TRUE(
        settleReal([&] { return !jobs().empty() && jobs().front().stage == ProcessingJob::Stage::merging; }));

    // The mix gives no sign of life: the stall watch gives the job up and the next one starts.
    clock().advance(ProcessingQueue::defaultStallTimeout(hanging) +
                    2 * MeetingCoordinator::stallCheckInterval);
    ASSERT_TRUE(settleReal([&] { return transcriptArrived(next) || output.released(); }));
    EXPECT_TRUE(transcriptArrived(next));
    EXPECT_FALSE(output.released()) << "the next job waited for the hung mix";
    EXPECT_TRUE(fs::exists(mergedOutputURL(next.micURL)));

    // Once the volume answers, the hung job runs to its end (its transcript sent or queued, the job
    // having been given up) with its tracks kept.
    output.release();
    EXPECT_TRUE(settleReal(
        [&] { return transcriptArrived(hanging) || !environment->pendingTranscripts().peek().empty(); }));
    EXPECT_TRUE(fs::exists(hanging.micURL));
}

} // namespace
} // namespace velnor
