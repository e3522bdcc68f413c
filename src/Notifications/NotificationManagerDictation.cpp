// The dictation banners: unavailable, notices, a clip not recognised, text left in the clipboard.

#include "Notifications/NotificationManager.hpp"
#include "Notifications/NotificationManagerInternal.hpp"

namespace velnor {

using namespace std::string_literals;
using namespace notification_manager;

// Tells the user what became of a dictation. The first two methods put a throttle window in front
// of the gate and return false while it is closed; they take the time from the caller, so window
// and gate judge the same moment. The last two have no window of their own and read the clock
// themselves.
bool NotificationManager::notifyDictationUnavailable(const std::string& reason, Date now) {
    const std::string windowKey = "dictation-unavailable-10m";
    if (!throttle_.allowsCustomWindow(windowKey, 600, now))
        return false;
    // Recorded before the gate: a refused banner uses up the window all the same.
    throttle_.recordCustomWindow(windowKey, now);
    return postNow("dictation-unavailable", "dictation-unavailable",
                   {"Velnor — диктовка недоступна", reason + ".", NotificationSound::standard, std::nullopt},
                   std::nullopt, false, now);
}

bool NotificationManager::notifyDictationNotice(DictationNotice notice, Date now) {
    // One string serves as window key, topic and identifier, so notices with different keys never
    // hold each other back through the window.
    const std::string key = DictationNotices::throttleKey(notice);
    if (!throttle_.allowsCustomWindow(key, DictationNotices::window(notice), now))
        return false;
    if (!mayPost(key, std::nullopt, now, false))
        return false;
    // Recorded only once the gate has agreed: a refused notice leaves its window as it was, and
    // the next call may still show it.
    throttle_.recordCustomWindow(key, now);
    add(key, key,
        Banner{std::string(DictationNotices::title(notice)), std::string(DictationNotices::body(notice)),
               NotificationSound::none, std::nullopt}
            .content(),
        std::nullopt, true);
    return true;
}

void NotificationManager::notifyDictationRecognitionFailed(const std::filesystem::path& clipURL) {
    // The file name keeps banners of different clips apart under one topic. The full path travels
    // in userInfo because didReceive reads it from there to reveal the clip.
    postNow("dictation-failed-" + clipURL.filename().string(), "dictation-failed",
            {"Velnor — диктовка", "Не распознано, клип сохранён.", NotificationSound::none, std::nullopt,
             std::string(dictationFailedCategory), NotificationUserInfo{{"clipURL", clipURL.string()}}},
            std::nullopt, false, clock_.now());
}

void NotificationManager::notifyDictationInClipboard() {
    // Only the banner is posted here, so the text must already be in the clipboard when this is
    // called.
    postNow("dictation-clipboard", "dictation-clipboard",
            {"Диктовка в буфере",
             "Активное окно сменилось, пока шло распознавание. Текст скопирован — вставьте его через ⌘V.",
             NotificationSound::none, InterruptionLevel::active},
            std::nullopt, true, clock_.now());
}

} // namespace velnor
