#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class Executor;
class ServerClient;

// The section "Поддержка" of the general settings: a short message to the administrator of the
// organisation's server, sent with the device token and the application's version. A sent message
// leaves the box; a failed one stays for another try. Nothing is queued or retried. The field's
// placeholder shows only while it has no focus, which the desktop's editor does by itself. Main queue
// only.
class SupportRequestBox {
public:
    static constexpr std::size_t minimumLength = 3;
    static constexpr std::string_view sentText = "Отправлено администратору вашего сервера.";

    struct Ids {
        static constexpr std::string_view text = "support.text";
        static constexpr std::string_view send = "support.send";
        static constexpr std::string_view status = "support.status";
    };

    // The client and the executor outlive the box; `appVersion` is the version text sent along.
    SupportRequestBox(Executor& mainQueue, ServerClient& client, std::string appVersion);
    ~SupportRequestBox();
    SupportRequestBox(const SupportRequestBox&) = delete;
    SupportRequestBox& operator=(const SupportRequestBox&) = delete;

    ViewNode body();
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    void setText(std::string text);
    void sendTicket();
    // Whether the send button works now.
    bool canSend() const;

    const std::string& text() const { return text_; }
    const std::optional<std::string>& status() const { return status_; }
    bool sending() const { return sending_; }

private:
    using Weak = LifetimeToken<SupportRequestBox>::Weak;
    static Task<void> send(ServerClient& client, std::string message, std::string appVersion, Weak box);
    void finished(std::optional<std::string> error);
    void changed() { revision_.set(revision_.get() + 1); }

    Executor& mainQueue_;
    ServerClient& client_;
    std::string appVersion_;
    std::string text_;
    std::optional<std::string> status_;
    bool sending_ = false;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<SupportRequestBox> self_{this};
};

} // namespace velnor
