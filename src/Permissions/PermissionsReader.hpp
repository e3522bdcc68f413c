#pragma once

#include "Detection/BrowserScriptRunning.hpp"
#include "Permissions/PermissionsSnapshot.hpp"
#include "Permissions/SystemAudioProbeResult.hpp"
#include "Platform/NotificationCentering.hpp"
#include "Platform/PrivacyAccess.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velnor {

class Executor;
class NSWorkspaceLike;
class SystemAudioPermissionChecking;

// Reads every permission without asking the user: no prompt, no probe, no Apple event sent to a
// browser beyond the non-interactive permission query, which only running browsers get. The blocking
// part runs on `background`, so the caller's queue stays free.
class PermissionsReader {
public:
    struct Dependencies {
        // User-initiated work off the main queue.
        Executor& background;
        PrivacyAccess& privacy;
        SystemAudioPermissionChecking& systemAudio;
        BrowserScriptRunning& browsers;
        const NSWorkspaceLike& workspace;
        // Asks the notification centre for its authorization; the answer may come on any thread.
        std::function<void(std::function<void(AuthorizationStatus)>)> notificationAuthorization;
    };

    explicit PermissionsReader(Dependencies dependencies)
        : deps_(std::move(dependencies)) {}
    // Waits for a blocking read in flight: it uses what this reader's owner holds.
    ~PermissionsReader();
    PermissionsReader(const PermissionsReader&) = delete;
    PermissionsReader& operator=(const PermissionsReader&) = delete;

    // The notification status first, then the rest on the background executor.
    Task<PermissionsSnapshot> readLive(std::set<std::string> runningBundleIDs);
    static PermissionsSnapshot readBlocking(const std::set<std::string>& runningBundleIDs,
                                            PermissionStatus notifications, const PrivacyAccess& privacy,
                                            BrowserScriptRunning& browsers,
                                            const SystemAudioPermissionChecking& systemAudio);
    // The bundle identifiers of the running applications.
    std::set<std::string> runningBundleIDs() const;

    static PermissionStatus status(CaptureAuthorization authorization);
    static PermissionStatus status(AuthorizationStatus authorization);
    static PermissionStatus status(const std::optional<SystemAudioProbeResult>& verdict);
    // None for a browser that is not running: it is left out.
    static std::optional<PermissionStatus> status(BrowserAutomationState state);

private:
    // Open while the reader lives; a blocking read holds the lock for as long as it runs.
    struct Gate {
        std::mutex lock;
        bool open = true;
    };

    static Task<PermissionsSnapshot> readOff(std::set<std::string> runningBundleIDs,
                                             PermissionStatus notifications, const Dependencies* deps,
                                             std::shared_ptr<Gate> gate);

    Dependencies deps_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

} // namespace velnor
