#pragma once

#include "Support/Published.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AudioDeviceDirectory;
class SeenAudioDeviceNames;

// Removes personal data from text before it leaves the computer or lands in the log: home-folder and
// volume names, recording and media file names, e-mail addresses, Russian phone numbers, secrets after
// their key words, identifiers after "#", UUIDs, audio device names in JSON, and a list of sensitive
// words (user names, device names, the computer's name), each replaced by a placeholder such as
// "<user>" or "<email>".
//
// An ordered table of regular expressions runs line by line; each rule runs only when a cheap scan of
// the line's bytes says it may match. The expressions are compiled once per process and shared, so
// every function may run on any thread at the same time. Nothing throws or logs.
class DiagnosticsScrubber {
public:
    DiagnosticsScrubber() = delete;

    // The whole treatment, for reports: escaped non-ASCII characters decoded, every rule applied, then
    // each sensitive word (trimmed; skipped below 3 characters) replaced in any letter case by "<user>",
    // in the order given (longest first, as defaultSensitiveWords gives them).
    static std::string scrub(std::string_view text, const std::vector<std::string>& sensitive);

    // The identifier rules only (e-mail, phone, secret, "#" identifier), for log context values. Values
    // under 8 bytes come back unchanged.
    static std::string scrubForLog(std::string_view value);

    // "\u0418" or "\\u0418" (one or two backslashes, U or u, four hex digits) becomes the character;
    // escapes of ASCII characters and of surrogate halves stay as written.
    static std::string decodeUnicodeEscapes(std::string_view text);

    // Who and what the sensitive words name.
    struct Identity {
        std::string accountName;                 // the login name
        std::string fullName;                    // may be empty
        std::optional<std::string> computerName; // none when the system reports none
    };
    // This process's user from the password database and this computer's name (the pretty host name
    // when one is set, else the host name). Read anew on each call.
    static Identity systemIdentity();

    // The words to hide, longest first: the account and full name, `userName` when given, the names of
    // the audio devices present now and of those seen before (5 characters or more), and the computer's
    // name; no empty words, no duplicates. The present devices are recorded in `seenDevices` first.
    static std::vector<std::string> defaultSensitiveWords(const std::optional<std::string>& userName,
                                                          SeenAudioDeviceNames& seenDevices);
    static std::vector<std::string> defaultSensitiveWords(const std::optional<std::string>& userName,
                                                          SeenAudioDeviceNames& seenDevices,
                                                          const Identity& identity,
                                                          const AudioDeviceDirectory& devices);

    // The names of the audio devices present now, each once, in no particular order.
    static std::vector<std::string> audioDeviceNames();
    static std::vector<std::string> audioDeviceNames(const AudioDeviceDirectory& devices);

    // The process's device directory, as the composition root installed it (SharedInstance).
    static AudioDeviceDirectory& systemAudioDevices();

    // Records the present devices in `store` and, from then on, every device that is connected, with
    // the observer the composition root installed (SharedInstance<DeviceObserver>, on the system's
    // devices). Effective once per observer; later calls do nothing.
    static void startRecordingAudioDevices(SeenAudioDeviceNames& store);

    // The observer behind startRecordingAudioDevices, for one directory: start() is effective once.
    // The store must outlive the observer.
    class DeviceObserver {
    public:
        explicit DeviceObserver(AudioDeviceDirectory& devices);
        void start(SeenAudioDeviceNames& store);
        bool isStarted() const;

    private:
        AudioDeviceDirectory& devices_;
        mutable std::mutex mutex_;
        Subscription registration_;
        bool started_ = false;
    };
};

} // namespace velnor
