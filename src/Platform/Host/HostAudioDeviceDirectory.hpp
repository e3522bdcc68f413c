#pragma once

#include "Platform/AudioDeviceDirectory.hpp"

#include <filesystem>
#include <string_view>

namespace velnor {

// This host has no audio layer of ours yet, so the names come from the kernel's sound-card list
// (/proc/asound/cards): one name per card, read anew on each call. A missing or unreadable list gives
// no names. Connections are not observed (there is no hot-plug source yet): the subscription is inert.
class HostAudioDeviceDirectory final : public AudioDeviceDirectory {
public:
    static constexpr std::string_view defaultCardsFile = "/proc/asound/cards";

    explicit HostAudioDeviceDirectory(
        std::filesystem::path cardsFile = std::filesystem::path(defaultCardsFile));

    std::vector<std::string> deviceNames() const override;
    Subscription observeConnections(ConnectionHandler handler) override;

    // The card names of a /proc/asound/cards text: the long name after " - " on each card's first
    // line (" 0 [PCH            ]: HDA-Intel - HDA Intel PCH" gives "HDA Intel PCH").
    static std::vector<std::string> parseCards(std::string_view text);

private:
    std::filesystem::path cardsFile_;
};

} // namespace velnor
