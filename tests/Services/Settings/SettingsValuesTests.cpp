/*
 * Checks how settings values are read from their stored text and written back. The parsers return
 * an optional, so a text they refuse gives an empty result rather than a fallback value, and the
 * tables pair each text with the value or the refusal expected. The hotkey and long-dictation
 * tests also write accepted values out again, which pins the stored format in both directions. The
 * enumeration test goes the other way for audio retention, from value to name and back.
 */
#include "Services/Settings/AudioRetention.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/DictationMicrophonePolicy.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace velnor {
namespace {

TEST(DictationHotkeyText, PresetNamesAndKnownKeyCodesReadBackExactly) {
    struct Row {
        std::string text;
        // Empty means the text must be refused; rawValue is then not compared.
        std::optional<std::int64_t> keyCode;
        std::string rawValue; // what the key is stored as again
    };
    // Reading and writing are not exact mirrors: "key:61" is read as 61 but written as
    // "rightOption", and "key:+90" loses its sign. The refused rows include a missing number, a
    // trailing space and a number too large for 64 bits.
    const std::vector<Row> rows = {
        {"rightOption", 61, "rightOption"},
        {"rightCommand", 54, "rightCommand"},
        {"fn", 63, "fn"},
        {"key:96", 96, "key:96"}, // F5
        {"key:58", 58, "key:58"}, // left Option
        {"key:61", 61, "rightOption"},
        {"key:+90", 90, "key:90"},   // F20, with the sign a decimal number may carry
        {"key:0", std::nullopt, ""}, // the A key types text
        {"key:12", std::nullopt, ""},
        {"key:", std::nullopt, ""},
        {"key:abc", std::nullopt, ""},
        {"key:96 ", std::nullopt, ""},
        {"key:99999999999999999999", std::nullopt, ""},
        {"F5", std::nullopt, ""},
        {"RightOption", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto key = DictationHotkey::fromRawValue(row.text);
        // ASSERT leaves the test when only one side has a value, so row.keyCode is known to be
        // filled where it is dereferenced below.
        ASSERT_EQ(key.has_value(), row.keyCode.has_value());
        if (key) {
            EXPECT_EQ(key->keyCode, *row.keyCode);
            EXPECT_EQ(key->rawValue(), row.rawValue);
        }
    }
    EXPECT_EQ(DictationHotkey::defaultKey().keyCode, 61);
    EXPECT_EQ(DictationHotkey::presets()[1].rawValue(), "rightCommand");
    EXPECT_EQ(DictationHotkey::fromKeyCode(57), std::nullopt); // Caps Lock toggles, it is not held
}

TEST(LongDictationShortcutText, DictationKeyCombinationsAndStandaloneShortcuts) {
    struct Row {
        std::string text;
        std::optional<LongDictationShortcut> value;
    };
    // A "cg:" text holds the modifiers in decimal and then the key, the reverse of the struct:
    // "cg:6144:49" is {49, 0x1800}. For "dk:" the accepted codes run from 0 to 127, with -1 and
    // 128 just outside.
    const std::vector<Row> rows = {
        {"dk:49", LongDictationShortcut::withDictationKey(49)},
        {"dk:0", LongDictationShortcut::withDictationKey(0)},
        {"dk:127", LongDictationShortcut::withDictationKey(127)},
        {"cg:6144:49", LongDictationShortcut::standalone({49, 0x1800})},
        {"cg:4352:40", LongDictationShortcut::standalone({40, 0x1100})},
        {"dk:", std::nullopt},
        {"dk:space", std::nullopt},
        // Only key codes a recording can produce.
        {"dk:-1", std::nullopt},
        {"dk:-5", std::nullopt},
        {"dk:128", std::nullopt},
        {"dk:99999999999", std::nullopt},
        {"dk:4x", std::nullopt},
        {"cg:0:40", std::nullopt}, // a global shortcut needs modifiers
        {"49", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto value = LongDictationShortcut::fromRawValue(row.text);
        EXPECT_EQ(value, row.value);
        if (value) {
            EXPECT_EQ(value->rawValue(), row.text);
        }
    }
    const auto standalone = LongDictationShortcut::standalone({40, 0x1100});
    EXPECT_EQ(standalone.standaloneShortcut(), (AppShortcut{40, 0x1100}));
    // A standalone shortcut must not also answer as a dictation key combination.
    EXPECT_EQ(standalone.dictationKeyCombination(), std::nullopt);
    EXPECT_EQ(LongDictationShortcut{}, LongDictationShortcut::defaultShortcut());
    EXPECT_EQ(LongDictationShortcut::defaultShortcut().dictationKeyCombination(), 49);
}

TEST(SettingsEnumerations, RawValuesAreTheCaseNamesAndNothingElse) {
    const std::vector<std::pair<AudioRetention, std::string>> retentions = {
        {AudioRetention::days7, "days7"},
        {AudioRetention::days30, "days30"},
        {AudioRetention::days90, "days90"},
        {AudioRetention::forever, "forever"},
        {AudioRetention::deleteAfterProcessing, "deleteAfterProcessing"},
    };
    for (const auto& [retention, text] : retentions) {
        EXPECT_EQ(toString(retention), text);
        EXPECT_EQ(audioRetentionFromString(text), retention);
        EXPECT_EQ(keepsAudioAfterProcessing(retention), retention != AudioRetention::deleteAfterProcessing);
    }
    // Matching is exact: a capital letter or a space is enough for a refusal.
    EXPECT_EQ(audioRetentionFromString("Days7"), std::nullopt);
    EXPECT_EQ(audioRetentionFromString("days 7"), std::nullopt);

    EXPECT_EQ(toString(DictationMicrophonePolicy::builtInIfBluetooth), "builtInIfBluetooth");
    EXPECT_EQ(dictationMicrophonePolicyFromString("system"), DictationMicrophonePolicy::system);
    EXPECT_EQ(dictationMicrophonePolicyFromString("System"), std::nullopt);
}

} // namespace
} // namespace velnor
