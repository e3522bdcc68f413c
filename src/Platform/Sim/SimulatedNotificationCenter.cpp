/*
 * Plays a notification centre whose operations and scripting are posted to one serial queue, so
 * they take effect in call order. Each piece of work changes the shared lists and status under the
 * mutex, then releases it before calling a completion or the delegate. The plain getters and
 * setDelegate bypass the queue and only take the mutex, so a getter called right after add may not
 * show the request yet; waitUntilIdle closes that gap. A click takes a delivered banner out, hands
 * it to the delegate and reports through a future what became of the completion.
 */
#include "Platform/Sim/SimulatedNotificationCenter.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace velnor::sim {

namespace {

Error notAllowedError() {
    return Error("Уведомления для этого приложения не разрешены", std::string(NotificationErrorCode::domain),
                 NotificationErrorCode::notificationsNotAllowed, nullptr, "UNError");
}

// Drops every item whose identifier is in the list; identifiers that match nothing are ignored.
// `identifierOf` lets the same code serve pending requests and delivered notifications, which keep
// the identifier in different places.
template <class T>
void eraseIdentifiers(std::vector<T>& items, const std::vector<std::string>& identifiers, auto identifierOf) {
    std::erase_if(items, [&](const T& item) {
        return std::ranges::find(identifiers, identifierOf(item)) != identifiers.end();
    });
}

const std::string& requestIdentifier(const NotificationRequest& request) {
    return request.identifier;
}
const std::string& deliveredIdentifier(const DeliveredNotification& notification) {
    return notification.request.identifier;
}

// Fulfils a click's promise once: with `completed` when the delegate calls its completion, with
// `completionDropped` when the last copy of the completion goes without being called.
class ClickWitness {
public:
    explicit ClickWitness(std::promise<SimulatedNotificationCenter::ClickResult> promise)
        : promise_(std::move(promise)) {}
    // Does nothing once a result is in. Otherwise it gives the waiting future a value, where
    // destroying an unfulfilled promise would make get() throw.
    ~ClickWitness() { settle(SimulatedNotificationCenter::ClickResult::completionDropped); }
    void settle(SimulatedNotificationCenter::ClickResult result) {
        // The exchange lets just the first caller through, from whatever thread: a second
        // set_value would throw, for instance when a delegate calls its completion twice.
        if (!settled_.exchange(true))
            promise_.set_value(result);
    }

private:
    std::promise<SimulatedNotificationCenter::ClickResult> promise_;
    std::atomic<bool> settled_{false};
};

} // namespace

SimulatedNotificationCenter::SimulatedNotificationCenter(Clock& clock)
    : SimulatedNotificationCenter(clock, Options{}) {}

SimulatedNotificationCenter::SimulatedNotificationCenter(Clock& clock, Options options)
    : clock_(clock)
    , status_(options.initialStatus)
    , grants_(options.grantsAuthorization) {}

SimulatedNotificationCenter::~SimulatedNotificationCenter() = default;

void SimulatedNotificationCenter::run(Work work) {
    queue_.post(std::move(work));
}

std::shared_ptr<NotificationCenterDelegate> SimulatedNotificationCenter::currentDelegate() const {
    std::lock_guard lock(mutex_);
    // The shared pointer keeps the delegate alive while the caller uses it; it is null once the
    // owner has let the delegate go.
    return delegate_.lock();
}

void SimulatedNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    run([this, request = std::move(request), completion = std::move(completion)]() mutable {
        std::optional<Error> error;
        {
            std::lock_guard lock(mutex_);
            // Logged before the verdict and while the request is still whole, since accepting it
            // moves it away.
            addLog_.push_back(request);
            // A scripted error wins over the denied status. Any status other than denied accepts
            // the request, even one where the user has not been asked yet.
            if (addError_)
                error = addError_;
            else if (status_ == AuthorizationStatus::denied)
                error = notAllowedError();
            else {
                // Both lists are cleared because a request may change sides: adding "a" with a
                // trigger while "a" is delivered removes the banner and leaves one pending entry.
                eraseIdentifiers(delivered_, {request.identifier}, deliveredIdentifier);
                eraseIdentifiers(pending_, {request.identifier}, requestIdentifier);
                if (request.trigger)
                    pending_.push_back(std::move(request));
                else
                    delivered_.push_back({clock_.now(), std::move(request)});
            }
        }
        // Called with the mutex released, so a completion may use delivered() or the other getters
        // without deadlocking. A refused request still gets its completion, with the error.
        if (completion)
            completion(error);
    });
}

void SimulatedNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    run([this, identifiers] {
        std::lock_guard lock(mutex_);
        eraseIdentifiers(delivered_, identifiers, deliveredIdentifier);
    });
}

void SimulatedNotificationCenter::removePendingNotificationRequests(
    const std::vector<std::string>& identifiers) {
    run([this, identifiers] {
        std::lock_guard lock(mutex_);
        eraseIdentifiers(pending_, identifiers, requestIdentifier);
    });
}

void SimulatedNotificationCenter::getDeliveredIdentifiers(IdentifiersCompletion completion) {
    run([this, completion = std::move(completion)] {
        std::vector<std::string> identifiers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& notification : delivered_)
                identifiers.push_back(notification.request.identifier);
        }
        // Receives a snapshot taken under the mutex, so the completion can work on it while the
        // lists change.
        if (completion)
            completion(std::move(identifiers));
    });
}

void SimulatedNotificationCenter::getPendingIdentifiers(IdentifiersCompletion completion) {
    run([this, completion = std::move(completion)] {
        std::vector<std::string> identifiers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& request : pending_)
                identifiers.push_back(request.identifier);
        }
        if (completion)
            completion(std::move(identifiers));
    });
}

void SimulatedNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    run([this, categories = std::move(categories)]() mutable {
        std::lock_guard lock(mutex_);
        categories_ = std::move(categories);
    });
}

void SimulatedNotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
    // Set at once instead of through the queue, so a click still waiting there meets the new
    // delegate.
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void SimulatedNotificationCenter::requestAuthorization(AuthorizationOptions,
                                                       AuthorizationCompletion completion) {
    run([this, completion = std::move(completion)] {
        bool granted = false;
        std::optional<Error> error;
        {
            std::lock_guard lock(mutex_);
            // The user is asked only while the status is undetermined. The first request settles
            // it and uses up the scripted error; a second one finds it authorized or denied,
            // reports that and carries no error.
            if (status_ == AuthorizationStatus::notDetermined) {
                status_ = grants_ ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
                error = std::exchange(authorizationError_, std::nullopt);
            }
            // Worked out from the status after any answer, so provisional and ephemeral count as
            // granted, and a scripted error can come along with a grant.
            granted = status_ == AuthorizationStatus::authorized ||
                      status_ == AuthorizationStatus::provisional ||
                      status_ == AuthorizationStatus::ephemeral;
        }
        if (completion)
            completion(granted, error);
    });
}

void SimulatedNotificationCenter::getAuthorizationStatus(StatusCompletion completion) {
    run([this, completion = std::move(completion)] {
        AuthorizationStatus status;
        {
            std::lock_guard lock(mutex_);
            status = status_;
        }
        if (completion)
            completion(status);
    });
}

void SimulatedNotificationCenter::setAddError(std::optional<Error> error) {
    // Queued like add, so requests added before this call are still judged by the previous
    // setting.
    run([this, error = std::move(error)]() mutable {
        std::lock_guard lock(mutex_);
        addError_ = std::move(error);
    });
}

void SimulatedNotificationCenter::scriptAuthorizationAnswer(bool grant, std::optional<Error> error) {
    run([this, grant, error = std::move(error)]() mutable {
        std::lock_guard lock(mutex_);
        // Kept until a request finds the status undetermined; if it is already settled, the script
        // changes nothing for now.
        grants_ = grant;
        authorizationError_ = std::move(error);
    });
}

void SimulatedNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
    run([this, status] {
        std::lock_guard lock(mutex_);
        status_ = status;
    });
}

std::future<SimulatedNotificationCenter::ClickResult>
SimulatedNotificationCenter::click(std::string identifier, std::string actionIdentifier) {
    std::promise<ClickResult> promise;
    auto result = promise.get_future();
    // Shared because the queued work and later the delegate's completion each hold it; the last
    // holder to let go triggers the dropped result.
    auto witness = std::make_shared<ClickWitness>(std::move(promise));
    run([this, identifier = std::move(identifier), actionIdentifier = std::move(actionIdentifier),
         witness = std::move(witness)]() mutable {
        std::optional<NotificationResponse> response;
        {
            std::lock_guard lock(mutex_);
            auto found = std::ranges::find(delivered_, identifier, deliveredIdentifier);
            if (found != delivered_.end()) {
                // Copied out before the erase, which invalidates `found`. The banner goes before
                // the delegate is looked up, so it is gone even when there is nobody to tell, and
                // a second click on it finds nothing.
                response = NotificationResponse{*found, std::move(actionIdentifier)};
                delivered_.erase(found);
            }
        }
        if (!response)
            return witness->settle(ClickResult::noSuchNotification);
        auto delegate = currentDelegate();
        if (!delegate)
            return witness->settle(ClickResult::noDelegate);
        // Only the completion keeps the witness from here on, so dropping it is noticed.
        delegate->didReceive(*response, [witness = std::exchange(witness, nullptr)] {
            witness->settle(ClickResult::completed);
        });
    });
    return result;
}

bool SimulatedNotificationCenter::waitUntilIdle(Duration timeout) {
    return queue_.syncWait(timeout);
}

std::vector<DeliveredNotification> SimulatedNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<NotificationRequest> SimulatedNotificationCenter::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::vector<NotificationCategory> SimulatedNotificationCenter::categories() const {
    std::lock_guard lock(mutex_);
    return categories_;
}

AuthorizationStatus SimulatedNotificationCenter::authorizationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<NotificationRequest> SimulatedNotificationCenter::addLog() const {
    std::lock_guard lock(mutex_);
    return addLog_;
}

} // namespace velnor::sim
