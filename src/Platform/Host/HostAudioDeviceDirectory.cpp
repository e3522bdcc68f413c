#include "Platform/Host/HostAudioDeviceDirectory.hpp"

#include "Platform/Host/PulseConnection.hpp"
#include "Support/Files.hpp"
#include "Support/Text.hpp"

#include <utility>

namespace velnor {

namespace {

// The list is a few lines per card; anything larger is not the kernel's list.
constexpr std::size_t kMaxCardsFileBytes = 256 * 1024;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

HostAudioDeviceDirectory::HostAudioDeviceDirectory(std::filesystem::path cardsFile, PulseConnection* pulse)
    : cardsFile_(std::move(cardsFile))
    , pulse_(pulse) {}

std::vector<std::string> HostAudioDeviceDirectory::deviceNames() const {
    if (pulse_ && pulse_->isConnected()) {
        std::vector<std::string> names;
        for (const PulseDevice& device : pulse_->devices())
            if (!device.isMonitor)
                names.push_back(device.description);
        return names;
    }
    try {
        return parseCards(readFile(cardsFile_, kMaxCardsFileBytes));
    } catch (...) {
        return {};
    }
}

Subscription HostAudioDeviceDirectory::observeConnections(ConnectionHandler handler) {
    if (!pulse_ || !handler)
        return Subscription();
    return pulse_->observe(
        [pulse = pulse_, handler = std::move(handler)](PulseConnection::Change change, AudioDeviceID id) {
            if (change != PulseConnection::Change::devicePlugged)
                return;
            // Gone again before the notice came: nothing to tell.
            if (auto device = pulse->device(id); device && device->isSource && !device->isMonitor)
                handler(device->description);
        });
}

std::vector<std::string> HostAudioDeviceDirectory::parseCards(std::string_view text) {
    std::vector<std::string> names;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        // A card's first line: optional spaces, its number, a space and "[id]: driver - long name".
        // Its second line (indented, without a number) describes the hardware and is skipped.
        std::size_t i = 0;
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t digits = i;
        while (i < line.size() && isDigit(line[i]))
            ++i;
        if (i == digits || i >= line.size() || line[i] != ' ')
            continue;
        const std::size_t bracket = line.find("]: ", i);
        if (bracket == std::string_view::npos)
            continue;
        const std::size_t dash = line.find(" - ", bracket + 3);
        if (dash == std::string_view::npos)
            continue;
        std::string name = text::trimmed(line.substr(dash + 3));
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

} // namespace velnor
