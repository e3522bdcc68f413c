#pragma once

// A private PulseAudio server for a test suite: none of the user's configuration (-n), a null sink "out"
// as the computer's output, a second null sink "mic" whose monitor serves as the microphone (the default
// source), and the native protocol on a socket in a temporary runtime folder. Started by the suite, ended
// by its process id. A missing `pulseaudio` is a failure, never a skip: ./dev setup installs it.

#include "Platform/Fixtures/ChildProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velnor {

class PulseServer {
public:
    static constexpr double kRate = 48000;

    PulseServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-pulse-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::ofstream script(dir_ / "server.pa");
        script << "load-module module-null-sink sink_name=out rate=48000 "
                  "sink_properties=device.description=Speakers\n"
               << "load-module module-null-sink sink_name=mic rate=48000 "
                  "sink_properties=device.description=Desk\n"
               << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket().string()
               << "\n"
               << "set-default-sink out\n"
               << "set-default-source mic.monitor\n";
    }

    ~PulseServer() {
        stopPlaying();
        stopRecording();
        kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    std::filesystem::path socket() const { return dir_ / "native"; }
    std::string address() const { return "unix:" + socket().string(); }
    std::filesystem::path folder() const { return dir_; }

    // Starts the server and waits until it answers; false (with the reason recorded) when it does not.
    bool start() {
        std::error_code ignored;
        std::filesystem::remove(socket(), ignored);
        const std::string runtime = "XDG_RUNTIME_DIR=" + dir_.string();
        const std::string home = "HOME=" + dir_.string();
        const std::string config = "XDG_CONFIG_HOME=" + (dir_ / "config").string();
        const std::string script = "--file=" + (dir_ / "server.pa").string();
        std::vector<std::string> args{"pulseaudio",
                                      "-n",
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--disallow-exit",
                                      "--use-pid-file=no",
                                      "--system=no",
                                      "--realtime=no",
                                      "--high-priority=no",
                                      "--disable-shm=yes",
                                      script,
                                      "--log-target=stderr"};
        std::vector<std::string> env{runtime, home, config, "PATH=/usr/bin:/bin"};
        pid_ = spawn(args, env, dir_ / "server.log");
        if (pid_ <= 0) {
            ADD_FAILURE() << "cannot start pulseaudio (./dev setup installs it)";
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            if (pactl("info").first == 0)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ADD_FAILURE() << "pulseaudio ended at once: " << log();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "pulseaudio does not answer: " << log();
        return false;
    }

    // Ends the server at once, as a crash would.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Runs pactl against this server: its exit status and output.
    std::pair<int, std::string> pactl(const std::string& arguments) const {
        const std::string command = "PULSE_SERVER=" + address() + " pactl " + arguments + " 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        if (!pipe)
            return {-1, {}};
        std::string output;
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe.get()))
            output += chunk;
        const int status = pclose(pipe.release());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }

    // Loads a module; its index, or -1.
    int loadModule(const std::string& arguments) const {
        auto [status, output] = pactl("load-module " + arguments);
        return status == 0 ? std::atoi(output.c_str()) : -1;
    }

    // Plays a sine of `hz` at `amplitude` into `sink` for up to a minute, until stopPlaying().
    void play(const std::string& sink, double hz, float amplitude) {
        const auto file = dir_ / ("tone-" + std::to_string(int(hz)) + ".raw");
        if (!std::filesystem::exists(file)) {
            std::vector<float> samples(std::size_t(kRate * 60));
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = amplitude * float(std::sin(2 * M_PI * hz * double(i) / kRate));
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(samples.data()),
                       std::streamsize(samples.size() * sizeof(float)));
        }
        startPlayer({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                     "--latency-msec=20", "--device=" + sink, file.string()});
    }

    // Plays an audio file (WAV) into `sink` once, or until stopPlaying().
    void playFile(const std::string& sink, const std::filesystem::path& file) {
        startPlayer({"paplay", "--device=" + sink, file.string()});
    }

    // Waits until every player started by play() or playFile() has ended (paplay ends once the server
    // has taken its last sample); false if one is still playing after `timeout`.
    bool waitUntilPlayed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!players_.empty()) {
            int status = 0;
            const pid_t ended = waitpid(players_.back(), &status, WNOHANG);
            if (ended == players_.back() || (ended < 0 && errno == ECHILD)) {
                players_.pop_back();
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Starts a recording client that records `source` into nothing until stopRecording(); `program`
    // is parecord or a copy of it under another name (the server names a stream's client by its
    // executable; the copy is told to record, as it takes its mode from its name). Its process id, or -1.
    pid_t record(const std::string& source, const std::string& program = "parecord") {
        std::vector<std::string> args{program, "--record", "--raw", "--device=" + source, "/dev/null"};
        const pid_t recorder =
            spawn(args, {"PULSE_SERVER=" + address(), "PATH=/usr/bin:/bin", "HOME=" + dir_.string()},
                  dir_ / "parecord.log");
        if (recorder > 0)
            recorders_.push_back(recorder);
        else
            ADD_FAILURE() << "cannot start " << program;
        return recorder;
    }

    void stopRecording() {
        for (pid_t recorder : recorders_)
            endProcess(recorder, SIGTERM);
        recorders_.clear();
    }

    void stopPlaying() {
        for (pid_t player : players_) {
            ::kill(player, SIGTERM);
            int status = 0;
            waitpid(player, &status, 0);
        }
        players_.clear();
    }

    std::string log() const {
        std::ifstream in(dir_ / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void startPlayer(const std::vector<std::string>& args) {
        const pid_t player =
            spawn(args, {"PULSE_SERVER=" + address(), "PATH=/usr/bin:/bin", "HOME=" + dir_.string()},
                  dir_ / "paplay.log");
        if (player > 0)
            players_.push_back(player);
        else
            ADD_FAILURE() << "cannot start paplay";
    }

    static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::filesystem::path& output) {
        return spawnProcess(args, env, output);
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::vector<pid_t> players_;
    std::vector<pid_t> recorders_;
};

// A test suite with one server, started before its first test and ended after its last.
class PulseServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new PulseServer();
        ASSERT_TRUE(server->start());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    static inline PulseServer* server = nullptr;
};

// Root mean square and frequency (from zero crossings) of one channel, and how much of it holds sound.
struct Tone {
    double rms = 0;
    double hz = 0;
    double seconds = 0;
};
// Level and frequency of the parts of `samples` that hold sound. Half a millisecond or more of silence
// (a gap the writer padded, or one a tone's player left when a busy machine starved it, which the
// server fills with silence) splits the sound into stretches; each is measured from its first zero
// crossing to its last, so gaps count neither crossings nor time, and a stretch's edges cannot skew
// the count.
inline Tone measureTone(const float* samples, std::size_t count, double rate) {
    const std::size_t minimumGap = std::max<std::size_t>(1, std::size_t(rate / 2000));
    std::vector<bool> silent(count, false);
    for (std::size_t i = 0; i < count;) {
        std::size_t end = i;
        while (end < count && std::abs(samples[end]) < 1e-4f)
            ++end;
        if (end - i >= minimumGap)
            std::fill(silent.begin() + std::ptrdiff_t(i), silent.begin() + std::ptrdiff_t(end), true);
        i = std::max(end, i + 1);
    }
    Tone tone;
    double sum = 0;
    std::size_t sounding = 0;
    std::size_t halfPeriods = 0;
    std::size_t spanned = 0;
    for (std::size_t start = 0; start < count;) {
        if (silent[start]) {
            ++start;
            continue;
        }
        std::size_t end = start;
        std::size_t first = 0;
        std::size_t last = 0;
        std::size_t crossings = 0;
        for (; end < count && !silent[end]; ++end) {
            sum += double(samples[end]) * samples[end];
            if (end > start && (samples[end - 1] < 0) != (samples[end] < 0)) {
                if (crossings++ == 0)
                    first = end;
                last = end;
            }
        }
        sounding += end - start;
        if (crossings >= 2) {
            halfPeriods += crossings - 1;
            spanned += last - first;
        }
        start = end;
    }
    if (sounding > 0)
        tone.rms = std::sqrt(sum / double(sounding));
    if (spanned > 0)
        tone.hz = double(halfPeriods) / 2 / (double(spanned) / rate);
    tone.seconds = double(sounding) / rate;
    return tone;
}

// Waits (up to `timeout`) for something the server does on its own time.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace velnor
