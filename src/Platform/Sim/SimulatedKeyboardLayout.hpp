#pragma once

#include "Platform/SessionKeys.hpp"

#include <atomic>

namespace velnor::sim {

// Keyboard layouts as the paste key sees them with Command held: US (v on 9), Russian (its Latin
// letters under Command, so v on 9 too), Dvorak (v on 47), one without a v, one without key data, and
// none at all. Counts the keys it translates.
class SimulatedKeyboardLayout final : public KeyboardLayout {
public:
    enum class Kind { us, russian, dvorak, withoutV, noKeyData, none };

    explicit SimulatedKeyboardLayout(Kind kind = Kind::us)
        : kind_(kind) {}

    void select(Kind kind) { kind_ = kind; }
    int translations() const { return translations_; }

    std::optional<Current> current() override {
        const Kind kind = kind_;
        switch (kind) {
        case Kind::none:
            return std::nullopt;
        case Kind::noKeyData:
            return Current{"com.example.keylayout.NoData", {}};
        default:
            break;
        }
        static constexpr const char* ids[] = {"com.apple.keylayout.US", "com.apple.keylayout.Russian",
                                              "com.apple.keylayout.Dvorak", "com.example.keylayout.NoV"};
        return Current{ids[static_cast<int>(kind)],
                       [this, kind](std::uint16_t key) -> std::optional<std::u16string> {
                           ++translations_;
                           // A few letters of each: enough to tell where v is.
                           switch (kind) {
                           case Kind::us:
                           case Kind::russian:
                               if (key == 0)
                                   return u"a";
                               if (key == 9)
                                   return u"v";
                               return std::nullopt;
                           case Kind::dvorak:
                               if (key == 9)
                                   return u"k";
                               if (key == 47)
                                   return u"v";
                               return std::nullopt;
                           default:
                               return key < 50 ? std::optional<std::u16string>(u"ж") : std::nullopt;
                           }
                       }};
    }

private:
    std::atomic<Kind> kind_;
    std::atomic<int> translations_{0};
};

} // namespace velnor::sim
