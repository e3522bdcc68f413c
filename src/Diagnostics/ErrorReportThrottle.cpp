/*
 * Limits reports per key by rewriting one JSON object that maps each key to the date text of its
 * last admitted report. Nothing is cached in memory: admit loads the file, decides, and saves the
 * whole map before it answers true, all under one hold of the lock.
 */
#include "Diagnostics/ErrorReportThrottle.hpp"

#include "Diagnostics/DiagnosticsStoreFiles.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

namespace files = diagnostics_files;

ErrorReportThrottle::ErrorReportThrottle(const std::filesystem::path& directory)
    : url_(directory / fileName) {
    files::createFolder(directory);
}

std::map<std::string, Date> ErrorReportThrottle::load() const {
    const auto text = files::read(url_);
    if (!text)
        return {};
    const nlohmann::json object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object())
        return {};
    std::map<std::string, Date> stamps;
    for (const auto& [key, value] : object.items()) {
        // One bad entry discards the whole map, so every key is admitted afresh and the next save
        // replaces the damaged file.
        if (!value.is_string())
            return {};
        const auto date = files::parseDate(value.get<std::string>());
        if (!date)
            return {};
        stamps[key] = *date;
    }
    return stamps;
}

void ErrorReportThrottle::save(const std::map<std::string, Date>& stamps) const {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, date] : stamps)
        object[key] = files::formatDate(date);
    files::write(url_, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool ErrorReportThrottle::admit(const std::string& key, Date now) {
    std::lock_guard guard(lock_);
    std::map<std::string, Date> stamps = load();
    if (const auto found = stamps.find(key); found != stamps.end()) {
        // A gap of 86,399 seconds refuses and one of exactly 86,400 admits.
        const Duration since = now - found->second;
        if (since >= Duration::zero() && since < interval)
            return false;
    }
    // Floored because the file's date form has no fraction.
    stamps[key] = std::chrono::floor<std::chrono::seconds>(now);
    save(stamps);
    return true;
}

void ErrorReportThrottle::reset() {
    std::lock_guard guard(lock_);
    save({});
}

} // namespace velnor
