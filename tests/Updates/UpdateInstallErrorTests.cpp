// The texts every update failure shows, and what makes two failures the same.

#include "Updates/UpdateInstallError.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace velnor {
namespace {

using Kind = UpdateInstallError::Kind;

// Kinds made with a text show it after a fixed prefix, except signerMismatch, whose text is shown
// alone. Kinds made through of() carry no text, so their whole sentence is fixed.
TEST(UpdateInstallErrorTest, DescriptionsPutTheirPrefixBeforeThePayload) {
    struct Case {
        UpdateInstallError error;
        const char* description;
    };
    const Case cases[] = {
        {UpdateInstallError::extractFailed("x"), "Не удалось распаковать обновление: x"},
        {UpdateInstallError::signatureInvalid("код -67061"),
         "Подпись обновления не прошла проверку: код -67061"},
        {UpdateInstallError::signerMismatch("чужая подпись"), "чужая подпись"},
        {UpdateInstallError::downloadFailed("x"), "Не удалось скачать обновление: x"},
        {UpdateInstallError::downloadRefused("x"), "Обновление не скачано: x"},
        {UpdateInstallError::versionMismatch("x"), "Версия обновления не совпала с предложенной: x"},
        {UpdateInstallError::swapFailed("x"), "Не удалось заменить программу: x"},
        {UpdateInstallError::of(Kind::hashMismatch),
         "Файл обновления повреждён или подменён — контрольная сумма не совпала"},
        {UpdateInstallError::of(Kind::missingHash),
         "Сервер не указал контрольную сумму — устанавливать нельзя"},
        {UpdateInstallError::of(Kind::busy), "Идёт запись — обновление подождёт её окончания"},
        {UpdateInstallError::of(Kind::notInApplications),
         "Обновление ставится только в программу из папки «Программы»"},
        {UpdateInstallError::of(Kind::notWritable), "Нет прав на запись в папку программы"},
        {UpdateInstallError::of(Kind::noKeptBundle), "Предыдущая версия не сохранена"},
    };
    for (const auto& c : cases) {
        // The kind's name in the message identifies the failing row, since the loop goes on after
        // a mismatch.
        EXPECT_EQ(c.error.description(), c.description) << UpdateInstallError::kindName(c.error.kind());
        EXPECT_EQ(c.error.typeName(), "UpdateInstallError");
    }
}

// Both parts count: the same kind with "a" and "b" differs, and so does the same "a" under two
// kinds.
TEST(UpdateInstallErrorTest, EqualOnlyWithTheSameKindAndText) {
    EXPECT_EQ(UpdateInstallError::swapFailed("a"), UpdateInstallError::swapFailed("a"));
    EXPECT_NE(UpdateInstallError::swapFailed("a"), UpdateInstallError::swapFailed("b"));
    EXPECT_NE(UpdateInstallError::swapFailed("a"), UpdateInstallError::extractFailed("a"));
    EXPECT_EQ(UpdateInstallError::of(Kind::busy), UpdateInstallError::of(Kind::busy));
    // A kind without a payload has no text at all, which is distinct from an empty one.
    EXPECT_FALSE(UpdateInstallError::of(Kind::busy).text().has_value());
    // of() is only for kinds without a text; swapFailed needs one, so asking for it this way
    // throws instead of giving an error with nothing to show.
    EXPECT_THROW(UpdateInstallError::of(Kind::swapFailed), std::invalid_argument);
}

} // namespace
} // namespace velnor
