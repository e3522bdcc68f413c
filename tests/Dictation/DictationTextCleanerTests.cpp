#include "Dictation/BrandDictionary.hpp"
#include "Dictation/DictationTextCleaner.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(DictationTextCleaner, CleansRecognisedText) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        // Whole results.
        {"ээ, привет", "Привет"},
        {"hmm, ok", "Ok"},
        {"а мама пришла", "А мама пришла"},
        {"привет , мир", "Привет, мир"},
        {"да,, , нет", "Да, нет"},
        {", ну ;", "Ну"},
        {"ґудзик", "Гудзик"},
        // The letters of the map, both cases.
        {"Її Єє Ґґ Ўў Іі", "Ии Ее Гг Уу Ии"},
        // Fillers: whole words only, any case, runs and hyphens, one comma or full stop after.
        {"Ээ-э, так", "Так"},
        {"ммм. нет", "Нет"},
        {"ааа-а да", "Да"},
        {"UH, Um, erm. HMMM yes", "Yes"},
        {"и всё", "И всё"},
        {"эхо и мама", "Эхо и мама"},
        {"ммы", "Ммы"},
        {"um2", "Um2"},
        {"сказал ээ что", "Сказал что"},
        // Spacing and separators.
        {"раз  \t два", "Раз два"},
        {"ну ! да ?", "Ну! да?"},
        {"\n привет\n", "Привет"},
        // Empty results.
        {"", ""},
        {"ээ, мм.", ""},
        {" , ; ", ""},
        {"эээ,, ммм", ""},
        // The first letter only, and only a lower-case one; the upper case may be longer.
        {"123 тест", "123 тест"},
        {"Привет мир", "Привет мир"},
        {"«кавычки»", "«кавычки»"},
        {"ßtraße", "SStraße"},
        {"ŉ", "ʼN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DictationTextCleaner::clean(c.input, false), c.output) << c.input;
}

TEST(DictationTextCleaner, RepairsIllFormedTextInsteadOfFailing) {
    const std::string cleaned = DictationTextCleaner::clean("\xff\xfe привет \xc3", false);
    EXPECT_TRUE(text::isValidUtf8(cleaned));
    EXPECT_EQ(cleaned, "\xEF\xBF\xBD\xEF\xBF\xBD привет \xEF\xBF\xBD");
}

TEST(DictationTextCleaner, LogsTheCyrillicMapOnlyWhenALetterWasMapped) {
    TempHome home;
    tokentest::LogCapture log{home.path() / "velnor.log"};
    DictationTextCleaner::clean("привет мир", false);
    EXPECT_TRUE(log.events("dictationCyrillicNormalized").empty());
    DictationTextCleaner::clean("їжак", false);
    const auto events = log.events("dictationCyrillicNormalized");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(!events[0].context || events[0].context->empty()) << "counts only, never the text";
    // The built-in table is empty: nothing is ever corrected.
    DictationTextCleaner::clean("velnor gigaam", false);
    DictationTextCleaner::clean("velnor gigaam", true);
    EXPECT_TRUE(log.events("dictationBrandsCorrected").empty());
}

TEST(BrandDictionary, TheBuiltInTableChangesNothing) {
    EXPECT_TRUE(BrandDictionary::stems(false).empty());
    EXPECT_TRUE(BrandDictionary::stems(true).empty());
    EXPECT_EQ(BrandDictionary::correct("гигаам и велнор", false), "гигаам и велнор");
}

TEST(BrandDictionary, StemsAreTriedLongestFirstKeepingTableOrder) {
    const auto stems = BrandDictionary::computeStems({
        {"Velnor", {"вел", "", "велнор"}},
        {"GigaAM", {"гигаам", "гиг"}},
    });
    EXPECT_EQ(stems, (std::vector<BrandDictionary::Stem>{
                         {"велнор", "Velnor"}, {"гигаам", "GigaAM"}, {"вел", "Velnor"}, {"гиг", "GigaAM"}}));
}

TEST(BrandDictionary, WordsAndPairsAreCorrectedWithTheirEndingsAndPunctuation) {
    const auto stems = BrandDictionary::computeStems({
        {"Велнор", {"велнор"}},
        {"Giga AM", {"гигаам"}},
        {"Zoom", {"зум"}},
        {"Тест", {"tst"}},
    });
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"открой велнор", "открой Велнор"},
        {"в велноре и велнорами", "в Велноре и Велнорами"},
        {"велнорового", "велнорового"},     // an ending of more than three letters
        {"(Вел-нор)", "(Велнор)"},          // normalised: the hyphen drops
        {"«велнор»,", "«Велнор»,"},         // punctuation stays where it was
        {"гига ам готов", "Giga AM готов"}, // two pieces joined exactly
        {"гига амы", "гига амы"},           // a pair takes no ending
        {"гига, ам", "гига, ам"},           // a comma inside a pair is not normalised away
        {"зумом", "зумом"},                 // a Cyrillic ending on a Latin name: no
        {"зум", "Zoom"},
        {"tsts", "tsts"},           // a Latin ending on a Cyrillic name: no
        {"tst-ы", "Тесты"},         // the hyphen is normalised away
        {"tst1", "tst1"},           // an ending that is not a letter
        {"a  велнор", "a  Велнор"}, // empty pieces are kept
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrandDictionary::correct(c.input, stems), c.output) << c.input;
}

TEST(BrandDictionary, SplitAndNormalise) {
    using Split = BrandDictionary::Split;
    EXPECT_EQ(BrandDictionary::splitPunctuation("«(слово)»!"), (Split{"слово", "«(", ")»!"}));
    EXPECT_EQ(BrandDictionary::splitPunctuation("…—–"), (Split{"", "…—–", ""}));
    EXPECT_EQ(BrandDictionary::splitPunctuation("a.b"), (Split{"a.b", "", ""}));
    EXPECT_EQ(BrandDictionary::normalise("Гига-АМ — Про. X–Y"), "гигаампроxy");
    EXPECT_TRUE(BrandDictionary::isCyrillic("abcж"));
    EXPECT_FALSE(BrandDictionary::isCyrillic("abc"));
}

} // namespace
} // namespace velnor
