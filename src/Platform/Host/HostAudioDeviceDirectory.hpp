#pragma once

#include "Platform/AudioDeviceDirectory.hpp"

#include <filesystem>
#include <string_view>

namespace velnor {

class PulseConnection;

// The names come from the sound server when one is connected: its sources and sinks by the descriptions
// the desktop shows (monitors left out: they repeat their sink), and a source that appears later is told
// as a connection. Without a server they come from the kernel's sound-card list (/proc/asound/cards): one
// name per card, read anew on each call, a missing or unreadable list giving none; connections are then
// not observed.
class HostAudioDeviceDirectory final : public AudioDeviceDirectory {
public:
    static constexpr std::string_view defaultCardsFile = "/proc/asound/cards";

    // `pulse` (may be null) outlives the directory and its subscriptions.
    explicit HostAudioDeviceDirectory(
        std::filesystem::path cardsFile = std::filesystem::path(defaultCardsFile),
        PulseConnection* pulse = nullptr);

    std::vector<std::string> deviceNames() const override;
    Subscription observeConnections(ConnectionHandler handler) override;

    // The card names of a /proc/asound/cards text: the long name after " - " on each card's first
    // line (" 0 [PCH            ]: HDA-Intel - HDA Intel PCH" gives "HDA Intel PCH").
    static std::vector<std::string> parseCards(std::string_view text);

private:
    std::filesystem::path cardsFile_;
    PulseConnection* pulse_;
};

} // namespace velnor
