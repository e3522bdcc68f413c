// The banners of recordings and calls: the call prompt, starts, stops and failures, sleep, disk space,
// system audio, the microphone, pairing.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"

#include <fmt/format.h>

namespace velnor {

using namespace std::string_literals;
using namespace notification_manager;

namespace {

// Turns events of calls and recordings into banners. Most go straight to postNow under a constant
// identifier, so a banner belongs to a kind of event and not to one recording. The call prompt and
// the failed start ask mayPost themselves and then add, because they have work to do between the
// gate's consent and the posting. Banners with the prompt category come back through didReceive,
// which starts or skips a recording from their userInfo; this constant is the "kind" they carry.
constexpr std::string_view spontaneousCallKind = "spontaneousCall";

} // namespace

bool NotificationManager::notifySpontaneousCall(const std::string& appName,
                                                const std::optional<std::string>& callIdentity) {
    // Without an identity the key stays empty, and the prompt is not tied to a particular call.
    // The "call:" prefix belongs to the key only; userInfo gets the bare identity.
    std::optional<std::string> promptKey;
    if (callIdentity)
        promptKey = "call:" + *callIdentity;
    return postPrompt("Обнаружен звонок: " + appName, appName, promptKey, callIdentity);
}

// Returns true once the prompt has been handed to add, which is not yet proof that it was shown;
// delivery is logged later by the callback.
bool NotificationManager::postPrompt(const std::string& body, const std::string& meetingTitle,
                                     const std::optional<std::string>& promptKey,
                                     const std::optional<std::string>& callIdentity) {
    // Asked before anything changes: a refused prompt must not replace the key of the one that may
    // still be on screen.
    if (!mayPost(std::string(promptID), std::nullopt, clock_.now(), false))
        return false;
    Banner banner{
        "Velnor",
        body + "\n→ Нажмите для записи",
        NotificationSound::standard,
        InterruptionLevel::active,
        std::string(promptCategory),
        NotificationUserInfo{{"kind", std::string(spontaneousCallKind)}, {"meetingTitle", meetingTitle}}};
    // promptContext reads this back and passes it to onRecord or onSkip, so the answer can be
    // matched to the call.
    if (callIdentity)
        banner.userInfo["callIdentity"] = *callIdentity;
    // Set before add, so the key is already in place if an answer or a withdrawal follows at once.
    setCurrentPromptKey(promptKey);
    // The logger and the body are captured by value because the callback may run after this method
    // has returned.
    add(std::string(promptID), std::string(promptID), banner.content(), std::nullopt, false,
        [logger = logger_, body] { logger.info("delivered: %{private}s", body); });
    return true;
}

void NotificationManager::notifyRecordingStarted(const std::string& title) {
    postNow("recording-started", "recording-started",
            {"Velnor", "Запись начата: " + title, NotificationSound::standard, std::nullopt}, std::nullopt,
            true, clock_.now());
}

// Automatic starts may fail again and again, so they are limited per app and reason; a start the
// user asked for skips that window but still has to pass the gate.
void NotificationManager::notifyRecordingFailed(const std::string& appName,
                                                const std::optional<std::string>& reason, bool userInitiated,
                                                Date now) {
    const std::string topic = "recording-failed";
    // App and reason are both part of the key, so "recording-failed|App|no access" does not
    // silence the same app failing for another reason. A missing reason and an empty one share a
    // key.
    auto key = topic + "|" + appName + "|" + reason.value_or("");
    // The window is 600 seconds. Suppression is logged because the caller gets no result to tell
    // it from a posted banner.
    if (!userInitiated && !throttle_.allowsCustomWindow(key, 600, now)) {
        logNotification("notifySuppressedThrottle", {{"topic", topic}});
        return;
    }
    // Comes before the window is recorded, so a refusal by the gate does not use up the ten
    // minutes.
    if (!mayPost(topic, std::nullopt, now, true))
        return;
    // A start the user asked for also restarts the window of the automatic ones.
    throttle_.recordCustomWindow(key, now);
    // With no reason known, the text points to permissions and pairing instead of leaving the user
    // without a next step.
    auto body = reason ? "Не удалось начать запись «" + appName + "»: " + *reason + "."
                       : "Не удалось начать запись: " + appName + ". Проверьте разрешения и привязку.";
    add(topic, topic, Banner{"Velnor", body, NotificationSound::standard, std::nullopt}.content(),
        std::nullopt, true);
}

void NotificationManager::notifyRecordingStopFailed(const std::string& reason) {
    // As urgent as a failed start: the user may believe the recording ended and was saved.
    postNow("recording-stop-failed", "recording-stop-failed",
            {"Velnor — запись не остановлена", reason, NotificationSound::standard, std::nullopt},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStoppedAfterCall() {
    postNow("recording-stopped-call-ended", "recording-stopped-call-ended",
            {"Velnor — запись остановлена", "Звонок завершён. Записанное сохранено и будет обработано.",
             NotificationSound::none, InterruptionLevel::passive},
            std::nullopt, true, clock_.now());
}

// Counterpart of the banner above for a recording started by hand: it goes on after the call, so
// the user has to be told to stop it.
void NotificationManager::notifyCallEndedRecordingContinues() {
    postNow("call-ended-recording-continues", "call-ended-recording-continues",
            {"Velnor — звонок завершён",
             "Запись, начатую вручную, я не останавливаю. Остановите её из меню Velnor, когда закончите.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStillPaused() {
    // The text states 15 minutes as a fact, while nothing here measures the pause; the caller's
    // timing and this wording have to change together.
    postNow("pause-reminder", "pause-reminder",
            {"Velnor — запись на паузе",
             "Запись стоит на паузе уже 15 минут, и сейчас ничего не пишется. Продолжите её или остановите.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRecordingStoppedForSleep(bool offerRecord) {
    Banner banner{"Velnor — запись остановлена", "Mac уходил в сон. Записанное сохранено и будет обработано.",
                  NotificationSound::standard, InterruptionLevel::timeSensitive};
    // offerRecord turns the plain notice into a second call prompt: same category and kind, so a
    // click reaches onRecord through didReceive. It is meant for a call still going on, as the
    // text says.
    if (offerRecord) {
        banner.body =
            "Mac уходил в сон, запись остановилась, а звонок ещё идёт. Записанное сохранено и будет "
            "обработано.\n→ Нажмите, чтобы продолжить запись";
        banner.category = promptCategory;
        // No callIdentity is given and the title is the general word for a call, as this method is
        // told neither.
        banner.userInfo = {{"kind", std::string(spontaneousCallKind)}, {"meetingTitle", "звонок"s}};
    }
    // Its own identifier keeps this offer apart from the regular prompt, so withdrawing one leaves
    // the other.
    postNow("recording-stopped-sleep", "recording-stopped-sleep", banner, std::nullopt, false, clock_.now());
}

void NotificationManager::notifyRecordingResumedAfterSleep(const std::string& appName) {
    postNow(
        "recording-resumed-sleep", "recording-resumed-sleep",
        {"Velnor — запись продолжена",
         "Mac уходил в сон, прежняя запись остановилась. Звонок идёт — начата новая запись: " + appName + ".",
         NotificationSound::standard, std::nullopt},
        std::nullopt, false, clock_.now());
}

void NotificationManager::notifyOrphanRecordingsRecovered(int count) {
    // Zero or a negative count means nothing was found, and no banner is due.
    if (count < 1)
        return;
    // One recording has its own sentence; for more, the number stands after a colon, which spares
    // declining the noun: 2, 5 and 21 all fit.
    auto body = count == 1
                    ? "Найдена незавершённая запись — обрабатывается автоматически."s
                    : fmt::format("Найдено незавершённых записей: {} — обрабатываются автоматически.", count);
    postNow("orphan-recordings-recovered", "orphan",
            {"Velnor", body, NotificationSound::none, InterruptionLevel::passive}, std::nullopt, true,
            clock_.now());
}

void NotificationManager::notifyLowDiskSpace(std::int64_t availableBytes, bool critical) {
    // Divides by 1024 cubed and keeps one decimal: 1610612736 bytes read as 1.5.
    auto gigabytes = fmt::format("{:.1f}", static_cast<double>(availableBytes) / 1073741824.0);
    // Warning and critical have separate identifiers and topics, so an earlier warning does not
    // stand in for the critical banner. The critical text says recording has stopped, but stopping
    // it is up to the caller.
    if (critical)
        postNow("disk-space-critical", "disk-space-critical",
                {"Velnor — мало места на диске",
                 "Осталось " + gigabytes + " ГБ — запись остановлена, чтобы не потерять уже записанное.",
                 NotificationSound::standard, InterruptionLevel::timeSensitive},
                std::nullopt, true, clock_.now());
    else
        postNow("disk-space-warning", "disk-space-warning",
                {"Velnor", "Мало места: осталось " + gigabytes + " ГБ — запись может оборваться.",
                 NotificationSound::standard, InterruptionLevel::active},
                std::nullopt, true, clock_.now());
}

void NotificationManager::notifySystemAudioSuspected() {
    postNow("system-audio-suspected", "system-audio-suspected",
            {"Velnor — похоже, системный звук не пишется",
             "Собеседников может не быть в записи. Проверьте Системные настройки → Конфиденциальность и "
             "безопасность → Запись системного звука. Микрофон пишется как обычно.",
             NotificationSound::standard, std::nullopt},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyCaptureStopped(const std::string& reason) {
    // Recorded first, so the reason is kept apart from the banner's fate. The reason is also
    // passed to postNow beside the topic, and it opens the body, so it should read as a sentence
    // without its full stop.
    recordFailure("Запись остановлена: " + reason);
    // The topic is critical: the gate lets every stop through, a repeated reason included.
    postNow("capture-stopped", "capture-stopped",
            {"Velnor — запись остановлена", reason + ". Записанное сохранено и будет обработано.",
             NotificationSound::standard, InterruptionLevel::timeSensitive},
            reason, true, clock_.now());
}

bool NotificationManager::notifyMicrophoneSwitched(const std::string& deviceName, Date now) {
    const std::string windowKey = "mic-switched-60s";
    if (!throttle_.allowsCustomWindow(windowKey, 60, now))
        return false;
    // Recorded before the gate is asked, so a device that flips back and forth gets one attempt in
    // 60 seconds, even if that one is refused.
    throttle_.recordCustomWindow(windowKey, now);
    return postNow("mic-switched", "mic-switched",
                   {"Velnor — микрофон переключён", "Запись продолжается с «" + deviceName + "».",
                    NotificationSound::none, std::nullopt},
                   std::nullopt, false, now);
}

void NotificationManager::notifyMicrophoneNotResponding() {
    postNow("mic-not-responding", "mic-not-responding",
            {"Velnor — микрофон не отвечает",
             "Ваш голос сейчас не записывается. Проверьте, что микрофон подключён и выбран в Системных "
             "настройках → "
             "Звук → Вход. Запись собеседников продолжается.",
             NotificationSound::standard, InterruptionLevel::timeSensitive},
            std::nullopt, true, clock_.now());
}

void NotificationManager::notifyRequiresPairing() {
    // The pairing category makes any answer but a dismissal call onRequiresPairingClicked.
    postNow("requires-pairing", "pairing",
            {"Velnor — требуется привязка",
             "Сервер не принимает это устройство. Нажмите, чтобы открыть привязку через 6-значный код.",
             NotificationSound::standard, InterruptionLevel::active, std::string(pairingCategory)},
            std::nullopt, true, clock_.now());
}

} // namespace velnor
