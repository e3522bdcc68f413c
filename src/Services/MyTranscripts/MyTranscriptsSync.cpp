/*
 * Keeps local read-only copies of the server's transcripts and a ledger that remembers them. A
 * call to sync starts the run loop or joins the one in progress; each pass lists recent changes,
 * reads the ledger, downloads what is new or newer and saves the ledger after each copy. The
 * pass's report then goes to finish, which sends the announcements, refreshes the recent list and
 * sets a retry that comes back through sync. The coroutines move to queue_ before they touch the
 * members they share. The ledger file carries the records from one pass to the next, and
 * recentFiles reads it by itself.
 */
#include "Services/MyTranscripts/MyTranscriptsSync.hpp"

#include "Platform/FileSystem.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Server/MyTranscriptsServing.hpp"
#include "Services/Server/ServerClient.hpp"
#include "Services/Server/ServerError.hpp"
#include "Services/Storage/JsonTextWriter.hpp"
#include "Services/Storage/QueueFile.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/Files.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velnor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Length of the list finish passes on after a change; other callers of recentFiles give their own
// limit.
constexpr std::size_t recentListLength = 5;

} // namespace

// Whether a missing copy counts as deleted by the user: the folder above the copies folder answers
// within the probe's time-out and exists. Each such folder is probed once per run or listing, so a
// volume that stopped answering costs one time-out however many records point at it.
class MyTranscriptsSync::DeletionJudge {
public:
    DeletionJudge(const StorageLocations& storage, FileSystem& fileSystem)
        : storage_(storage)
        , fileSystem_(fileSystem) {}

    // The parent is probed because the copies folder itself may be what the user deleted: for
    // "/rec/Расшифровки" the question is whether "/rec" is there. The path is taken by value so
    // that it lives in the coroutine across the probe.
    Task<bool> canJudgeDeletion(fs::path folder) {
        const fs::path parent = folder.parent_path();
        if (auto known = answers_.find(parent); known != answers_.end())
            co_return known->second;
        const bool reachable = co_await storage_.isReachable(parent, StorageLocations::reachabilityTimeout);
        // The order matters: exists is asked only after the probe has answered, since a stat on a
        // hung volume would block the queue. A parent that answers but is missing gives false, so
        // an unmounted disk is not read as a deletion.
        const bool answer = reachable && fileSystem_.exists(parent);
        answers_.emplace(parent, answer);
        co_return answer;
    }

private:
    const StorageLocations& storage_;
    FileSystem& fileSystem_;
    // Holds refusals as well as consents. It lives as long as the judge, so a volume that comes
    // back counts again in the next run.
    std::map<fs::path, bool> answers_;
};

// The ledger is saved after every copy, whole. Encoding thousands of unchanged records again for each
// save cost more than the download; a record's text is kept and made again only when the record changed.
class MyTranscriptsSync::LedgerText {
public:
    // Joins the records' texts into one JSON array in ledger order. With 3000 records and one
    // changed, only that one is encoded. Texts of records dropped from the ledger may stay in
    // encoded_, but they are not written, because the loop walks the ledger.
    std::string text(const Ledger& ledger) {
        std::string out = "[";
        for (const auto& [id, record] : ledger) {
            auto known = encoded_.find(id);
            // The whole record is compared, so a change to a single field, such as the state, is
            // enough to encode it again.
            if (known == encoded_.end() || !(known->second.record == record)) {
                Encoded fresh{record, {}};
                JsonTextWriter writer(fresh.text);
                record.writeJson(writer);
                known = encoded_.insert_or_assign(id, std::move(fresh)).first;
            }
            // More than the opening bracket means a record came before. An empty ledger gives
            // "[]".
            if (out.size() > 1)
                out += ',';
            out += known->second.text;
        }
        out += ']';
        return out;
    }

private:
    struct Encoded {
        MyTranscriptRecord record;
        std::string text;
    };
    std::map<std::int64_t, Encoded> encoded_;
};

std::string_view toString(MyTranscriptsSync::Outcome outcome) {
    switch (outcome) {
    case MyTranscriptsSync::Outcome::completed:
        return "completed";
    case MyTranscriptsSync::Outcome::failedTransient:
        return "failedTransient";
    case MyTranscriptsSync::Outcome::blocked:
        return "blocked";
    }
    return "completed";
}

// Instances must be owned by a shared_ptr: sync, runOnce and the menu calls use shared_from_this,
// which throws without one.
std::shared_ptr<MyTranscriptsSync> MyTranscriptsSync::create(Dependencies dependencies) {
    return std::shared_ptr<MyTranscriptsSync>(new MyTranscriptsSync(std::move(dependencies)));
}

MyTranscriptsSync& MyTranscriptsSync::shared() {
    return SharedInstance<MyTranscriptsSync>::get();
}

MyTranscriptsSync::MyTranscriptsSync(Dependencies dependencies)
    : server_(dependencies.server)
    , queue_(dependencies.queue)
    , storage_(dependencies.storage)
    , ledgerURL_(std::move(dependencies.ledgerURL))
    , folderProvider_(std::move(dependencies.folderProvider))
    , notBefore_(dependencies.notBefore)
    , clock_(dependencies.clock)
    , timeZone_(std::move(dependencies.timeZone)) {}

// A waiting retry holds only a weak pointer, so it does not keep this object alive; cancelling
// spares it the rest of its sleep.
MyTranscriptsSync::~MyTranscriptsSync() {
    retryTask_.cancel();
}

std::function<fs::path()> MyTranscriptsSync::ledgerURLProvider(const StorageLocations& storage,
                                                               std::function<std::string()> serverURL) {
    // The address is asked for at each call, so after a change of server the next run opens that
    // server's ledger. The storage is captured by reference and must outlive the returned
    // function.
    return [&storage, serverURL = std::move(serverURL)] {
        return mytranscripts::ledgerURL(storage.internalDirectory(), serverURL());
    };
}

std::function<Task<MyTranscriptsSync::FolderTarget>()>
MyTranscriptsSync::folderProvider(const StorageLocations& storage) {
    // Resolved anew at each call, so a newly chosen recordings folder counts from the next run.
    // The storage must outlive this function too.
    return [&storage] { return mytranscripts::resolveCopiesFolder(storage); };
}

FileSystem& MyTranscriptsSync::fileSystem() const {
    return storage_.fileSystem();
}

void MyTranscriptsSync::shutDown() {
    // Returns before the work is done. The weak pointer means a pending shutdown does not prolong
    // the object's life.
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            // The flag does what cancelling cannot: it turns away later sync calls, stops
            // scheduleRetry, and ends the loop after a pass that finished without noticing the
            // cancellation.
            self->shutDown_ = true;
            // What the callbacks reach may be going too.
            self->announcer_ = {};
            self->onRecentChanged_ = {};
            self->running_.cancel();
            self->retryTask_.cancel();
        }
    });
}

// --- Starting runs ---

Task<void> MyTranscriptsSync::sync(Trigger trigger) {
    // Holds the object through the suspensions below, even if the caller lets go. Joining callers
    // wait for the loop as well, so unless it is shut down, a call returns after a pass that began
    // later than the call.
    auto self = shared_from_this();
    co_await resumeOn(queue_);
    if (shutDown_)
        co_return;
    // Kept before the loop is looked at, so the next pass to start takes it along. A requested id
    // is announced even on a first run or when the transcript is old.
    if (trigger.kind == Trigger::Kind::transcriptReady)
        requestedIds_.insert(trigger.id);
    // A copy, because runLoop clears running_ at its end while this call still waits on the
    // handle.
    TaskHandle<void> loop = running_;
    if (loop.valid()) {
        // Requests made during a pass collapse into one: three calls cause a single further pass.
        rerunRequested_ = true;
    } else {
        loop = spawn(queue_, runLoop(self));
        running_ = loop;
    }
    try {
        co_await loop.value();
    } catch (...) {
        // The loop ended early only because its owner shut it down.
    }
}

Task<void> MyTranscriptsSync::runLoop(std::shared_ptr<MyTranscriptsSync> self) {
    try {
        do {
            // Waits before the requests are taken, so ids that arrive during the wait join this
            // pass. Once the date has passed, later passes start at once.
            if (self->notBefore_) {
                const Date now = self->clock_.now();
                if (*self->notBefore_ > now)
                    co_await sleepFor(std::chrono::duration_cast<Duration>(*self->notBefore_ - now));
            }
            // Cleared before the run, not after it: a call that arrives during runOnce or finish
            // sets it again and gets its own pass. The ids are swapped out here for the same
            // reason.
            self->rerunRequested_ = false;
            std::set<std::int64_t> requested = std::exchange(self->requestedIds_, {});
            Report report = co_await self->runOnce();
            // Awaited inside the loop, so ids that finish puts back are in place before another
            // pass takes the set.
            co_await self->finish(std::move(report), std::move(requested));
        } while (self->rerunRequested_ && !self->shutDown_);
    } catch (...) {
        // Only a shutdown ends the loop this way.
    }
    // Reached after an exception too; otherwise later calls would join a loop that has already
    // ended.
    self->running_ = {};
}

// --- One run ---

Task<MyTranscriptsSync::Report> MyTranscriptsSync::runOnce() {
    // Works on a local ledger and report. A failed list or a ledger that cannot be saved ends the
    // run before any copy is touched; cancellation leaves as an exception, past finish.
    auto self = shared_from_this();
    co_await resumeOn(queue_);
    Report report;

    co_await checkCancellation();
    std::exception_ptr listError;
    MyTranscriptsPage page;
    try {
        page = co_await server_.listMyTranscripts(clock_.now() - listWindow, listLimit);
    } catch (const CancellationError&) {
        // Not judged like other errors: listOutcome would call it transient, and a shutdown would
        // look like a failure worth retrying.
        throw;
    } catch (...) {
        listError = std::current_exception();
    }
    if (listError) {
        report.outcome = listOutcome(listError);
        const std::string description = VelLog::describe(listError);
        logger_.error("list failed: %{public}s", description);
        VelLog::warn(VelLog::Category::poll, "myTranscriptsListFailed", {{"error", description}});
        co_return report;
    }
    if (page.hasMore)
        logger_.log("the server has more than %ld changed transcripts — the oldest are not fetched",
                    listLimit);

    FileSystem& files = fileSystem();
    // Asked once, so loading and each save of this run use the same file even if the server
    // address changes meanwhile.
    const fs::path ledgerURL = ledgerURL_();
    const bool ledgerExisted = files.exists(ledgerURL);
    auto loaded = QueueFile::load<MyTranscriptRecord>(ledgerURL, ledgerLabel, clock_.now(), files);
    // Copies that could not be recorded are not worth downloading. Blocked also means that finish
    // sets no retry.
    if (!loaded.canSave) {
        report.outcome = Outcome::blocked;
        co_return report;
    }
    // A first run brings in the backlog, so news then announces only the requested ids.
    report.initial = !ledgerExisted;
    Ledger ledger;
    // If an id occurs twice in the file, the later entry wins.
    for (MyTranscriptRecord& record : loaded.entries)
        ledger.insert_or_assign(record.id, std::move(record));

    const FolderTarget target = co_await folderProvider_();

    std::vector<MyTranscript> items = std::move(page.items);
    // Sorted by the start text as the server sent it, then by id, so names do not depend on the
    // list's order: of two new transcripts with the same start and title, the lower id keeps the
    // plain name and the other gets " (2)".
    std::stable_sort(items.begin(), items.end(), [](const MyTranscript& a, const MyTranscript& b) {
        return a.startedAt != b.startedAt ? a.startedAt < b.startedAt : a.id < b.id;
    });

    // New copies never take a name another record holds, whatever its letter case.
    std::set<std::string> takenNames;
    // Records marked deletedByUser count too, so the name of a deleted copy does not pass to
    // another transcript.
    for (const auto& [id, record] : ledger)
        takenNames.insert(text::lowercased(record.fileName));

    removeLeftoverPartialsOnce(target.url);
    DeletionJudge judge(storage_, files);
    LedgerText ledgerText;
    int failures = 0;
    // True from the start on a first run: even an empty list then leaves a ledger file, and the
    // next run is no longer initial.
    bool unsaved = report.initial;
    // Counts failures in a row, as each recorded copy sets the count back to 0: fail, success,
    // fail stands at 1. True means the run should stop. The outcome stays failedTransient after a
    // success, so the failed items still get a retry.
    const auto countFailure = [&] {
        report.outcome = Outcome::failedTransient;
        return ++failures >= failuresBeforeStop;
    };

    for (const MyTranscript& item : items) {
        const std::optional<Date> updatedAt = parseDate(item.updatedAt);
        // Without a readable change time there is no telling whether the copy is current, so the
        // item is passed over without counting as a failure.
        if (!updatedAt)
            continue;
        const Date startedAt = parseDate(item.startedAt).value_or(*updatedAt);
        const std::string title = mytranscripts::displayTitle(item.title);

        MyTranscriptRecord prepared;
        std::optional<fs::path> found;
        // Three ways on: an unknown id is new; a downloaded record older than the server's version
        // is refreshed; the rest is left alone. A record from 10:00 is refreshed by a version from
        // 10:05 but not by one from 10:00, and a deletedByUser record is not fetched whatever the
        // date.
        const auto known = ledger.find(item.id);
        if (known == ledger.end()) {
            // The file name stays empty until chooseName has picked one below.
            prepared = MyTranscriptRecord{
                item.id,   "",         target.url.string(), title,
                startedAt, *updatedAt, clock_.now(),        MyTranscriptRecord::State::downloaded};
        } else if (known->second.state == MyTranscriptRecord::State::downloaded &&
                   known->second.updatedAt < *updatedAt) {
            found = existingCopy(known->second, target.url, files);
            bool deleted = false;
            // While the default folder stands in, a missing copy is not judged at all; deleted
            // stays false and the record waits for a later run.
            if (!found && !target.isFallback) {
                const fs::path folder(known->second.folderPath);
                deleted = co_await judge.canJudgeDeletion(folder);
            }
            if (found) {
                // The file name and start time stay as first recorded, so a new title changes the
                // record but does not rename the file. The folder follows the place where the copy
                // was found.
                prepared = known->second;
                prepared.folderPath = found->parent_path().string();
                prepared.title = title;
            } else if (deleted) {
                // Changed in memory only; the next save in this run writes it along with the rest,
                // or the one at the end does.
                known->second.state = MyTranscriptRecord::State::deletedByUser;
                report.markedDeleted.push_back(item.id);
                unsaved = true;
                logger_.info("id=%ld: the copy was deleted by the user — not fetched again", item.id);
                continue;
            } else {
                // Neither found nor known to be deleted: the record keeps its old updatedAt, so
                // the next run that lists the item asks again.
                continue;
            }
        } else {
            continue;
        }

        // Stopping here costs little: earlier copies are already in the saved ledger, and a
        // deletion mark not yet saved can be worked out again next time.
        co_await checkCancellation();
        std::string bytes;
        std::exception_ptr downloadError;
        try {
            bytes = co_await server_.myTranscriptMarkdown(item.id);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            downloadError = std::current_exception();
        }
        if (downloadError) {
            // Skip leaves both ledger and outcome alone, so the item is tried again in the next
            // run that lists it. Abort ends the downloads with the verdict's outcome; fail goes on
            // until countFailure says stop.
            const DownloadVerdict verdict = downloadVerdict(downloadError);
            const std::string description = VelLog::describe(downloadError);
            if (verdict.kind == DownloadVerdict::Kind::skip) {
                logger_.info("id=%ld: not served (%{public}s) — skipped", item.id, description);
                continue;
            }
            VelLog::warn(VelLog::Category::poll, "myTranscriptsDownloadFailed", {{"error", description}});
            if (verdict.kind == DownloadVerdict::Kind::abort) {
                report.outcome = verdict.outcome;
                logger_.error("download stopped at id=%ld: %{public}s", item.id, description);
                break;
            }
            logger_.error("id=%ld: download failed: %{public}s", item.id, description);
            if (countFailure())
                break;
            continue;
        }

        fs::path copyURL;
        try {
            // A refresh overwrites the copy where it was found, under its old name; only a new
            // copy gets a name chosen in the current folder.
            if (found) {
                copyURL = *found;
                removeLeftoverPartialsOnce(copyURL.parent_path());
                mytranscripts::writeReadOnly(bytes, copyURL);
            } else {
                const std::string base = mytranscripts::fileName(startedAt, title, timeZone_);
                const mytranscripts::ChosenName chosen =
                    mytranscripts::chooseName(base, target.url, takenNames, bytes);
                copyURL = target.url / chosen.name;
                if (!chosen.alreadyThere)
                    mytranscripts::writeReadOnly(bytes, copyURL);
                // The chosen name, not the base: if "x.md" was taken and "x (2).md" chosen, the
                // record must hold the latter, because fileURL builds the path from it.
                prepared.fileName = chosen.name;
            }
        } catch (...) {
            const std::string description = VelLog::describe(std::current_exception());
            logger_.error("id=%ld: copy not written: %{public}s", item.id, description);
            VelLog::error(VelLog::Category::poll, "myTranscriptsWriteFailed", {{"error", description}});
            if (countFailure())
                break;
            continue;
        }

        const bool isNew = !found;
        // Set only now that the bytes are on disk. Set earlier, a failed write could pass for the
        // current version and not be repeated.
        prepared.updatedAt = *updatedAt;
        prepared.downloadedAt = clock_.now();
        ledger.insert_or_assign(item.id, prepared);
        // Saved before the copy enters the report, so what is announced is already recorded.
        if (!saveLedger(ledger, ledgerURL, ledgerText)) {
            // The copy stays; a later run finds its identical bytes and records it then.
            report.outcome = Outcome::blocked;
            break;
        }
        if (isNew) {
            // Needed within the run as well: if the next new transcript had the same minute, title
            // and bytes, chooseName would otherwise report this file as already there, and two
            // records would share one copy.
            takenNames.insert(text::lowercased(prepared.fileName));
            report.downloaded.push_back(Downloaded{item.id, title, copyURL, *updatedAt});
        } else {
            report.updated.push_back(item.id);
        }
        failures = 0;
        // The save wrote the whole ledger, including deletion marks made earlier in the loop.
        unsaved = false;
    }

    // Old records of transcripts the server no longer lists, whose copy is gone for good.
    std::set<std::int64_t> seen;
    for (const MyTranscript& item : items)
        seen.insert(item.id);
    // Absence from the list proves little by itself, since a list cut at the limit leaves out
    // living transcripts; a record must also be older than this.
    const Date cutoff = clock_.now() - pruneAfter;
    std::size_t dropped = 0;
    for (auto it = ledger.begin(); it != ledger.end();) {
        const MyTranscriptRecord& record = it->second;
        bool drop = false;
        if (!seen.contains(record.id) && record.updatedAt < cutoff) {
            // Nothing on disk needs checking for these; the mark only kept the transcript from
            // being fetched again.
            if (record.state == MyTranscriptRecord::State::deletedByUser) {
                drop = true;
            } else {
                // Judged first: a folder that does not answer is never stat'ed on this queue.
                const fs::path folder(record.folderPath);
                const bool judged = co_await judge.canJudgeDeletion(folder);
                // Dropped only if the folder can be judged and the copy is in neither place.
                // Otherwise the record stays, and recentFiles can still show the copy.
                drop = judged && !existingCopy(record, target.url, files);
            }
        }
        if (drop) {
            // The record reference is invalid from here on; erase gives the next element, which is
            // why the loop header does not advance.
            it = ledger.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    // A run that changed nothing writes nothing. A failed save replaces even a completed outcome.
    if ((unsaved || dropped > 0) && !saveLedger(ledger, ledgerURL, ledgerText))
        report.outcome = Outcome::blocked;

    if (!report.downloaded.empty() || !report.updated.empty()) {
        logger_.info("copies: %ld new, %ld updated", report.downloaded.size(), report.updated.size());
        VelLog::info(VelLog::Category::poll, "myTranscriptsSynced",
                     {{"new", std::to_string(report.downloaded.size())},
                      {"updated", std::to_string(report.updated.size())}});
    }
    co_return report;
}

bool MyTranscriptsSync::saveLedger(const Ledger& ledger, const fs::path& url, LedgerText& text) {
    return QueueFile::saveEncoded(text.text(ledger), url, ledgerLabel, fileSystem());
}

void MyTranscriptsSync::removeLeftoverPartialsOnce(const fs::path& folder) {
    // Once per folder for the life of this object. Both callers come here before writing to the
    // folder, so the sweep does not meet a partial file of the write that follows.
    if (!partialsRemoved_.insert(folder).second)
        return;
    if (const std::size_t removed = mytranscripts::removeLeftoverPartials(folder))
        logger_.info("removed %ld partial file(s) of interrupted writes", static_cast<long>(removed));
}

// --- After a run ---

Task<void> MyTranscriptsSync::finish(Report report, std::set<std::int64_t> requested) {
    // Only a completed pass resets the back-off. Blocked sets no timer and leaves the attempt
    // count, so the next call to sync has to start the work.
    switch (report.outcome) {
    case Outcome::completed:
        retryAttempt_ = 0;
        retryTask_.cancel();
        retryTask_ = {};
        break;
    case Outcome::failedTransient:
        // Requested ids without a new copy go back for the retry, so they are still announced when
        // they arrive: of {7, 9} with 7 downloaded, 9 returns.
        for (const std::int64_t id : requested)
            if (std::ranges::none_of(report.downloaded, [id](const Downloaded& d) { return d.id == id; }))
                requestedIds_.insert(id);
        scheduleRetry();
        break;
    case Outcome::blocked:
        break;
    }

    // Done after a failed pass too: copies recorded before the failure are announced now, since
    // the retry will find them in the ledger and not report them as downloaded.
    const std::vector<Downloaded> announced = news(report, requested, clock_.now());
    if (!announced.empty() && announcer_) {
        // A copy, because shutDown or configure may replace the member while the call is
        // suspended.
        const Announcer announcer = announcer_;
        co_await announcer(announced);
    }
    const bool changed =
        !report.downloaded.empty() || !report.updated.empty() || !report.markedDeleted.empty();
    if (changed && onRecentChanged_) {
        std::vector<RecentFile> recent = co_await recentFiles(recentListLength);
        // Read again after the await: a shutdown during recentFiles may have emptied it.
        if (const RecentChanged onRecentChanged = onRecentChanged_)
            co_await onRecentChanged(std::move(recent));
    }
}

void MyTranscriptsSync::scheduleRetry() {
    if (shutDown_)
        return;
    ++retryAttempt_;
    const Duration delay = retryDelay(retryAttempt_);
    logger_.info("retry in %lds (attempt %ld)",
                 std::chrono::duration_cast<std::chrono::seconds>(delay).count(), retryAttempt_);
    // Keeps one timer at most; the newer, longer delay replaces the older one.
    retryTask_.cancel();
    retryTask_ = spawn(queue_, retryAfter(weak_from_this(), delay));
}

Task<void> MyTranscriptsSync::retryAfter(std::weak_ptr<MyTranscriptsSync> weak, Duration delay) {
    try {
        co_await sleepFor(delay);
    } catch (const CancellationError&) {
        co_return;
    }
    // A cancellation can also come after the sleep has ended, so it is checked once more before a
    // run starts.
    if (co_await isCancelled())
        co_return;
    if (auto self = weak.lock())
        co_await self->sync(Trigger::retry());
}

// Doubles from one minute up to an hour: attempts 1, 2, 3 wait 60, 120, 240 s; attempt 6 waits
// 1920 s, and attempt 7 reaches 3840 and is cut to 3600. The loop stops once the limit is reached,
// so a large attempt number cannot overflow.
Duration MyTranscriptsSync::retryDelay(std::int64_t attempt) {
    constexpr std::int64_t first = 60;
    constexpr std::int64_t longest = 3600;
    std::int64_t seconds = first;
    for (std::int64_t n = 1; n < attempt && seconds < longest; ++n)
        seconds *= 2;
    return std::chrono::seconds(std::min(seconds, longest));
}

// --- Judging failures ---

MyTranscriptsSync::Outcome MyTranscriptsSync::listOutcome(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        switch (e.kind()) {
        case ServerError::Kind::httpError:
        case ServerError::Kind::pairingRejected:
            // 404 and 405 say that this address does not offer the list, which a timer will not
            // change, so they block. Others, such as 503, may pass and are retried.
            return e.status() == 404 || e.status() == 405 ? Outcome::blocked : Outcome::failedTransient;
        case ServerError::Kind::validationFailed:
            return Outcome::failedTransient;
        case ServerError::Kind::invalidServerURL:
        case ServerError::Kind::unauthorized:
        case ServerError::Kind::notPaired:
        case ServerError::Kind::notAuthenticated:
            return Outcome::blocked;
        }
        return Outcome::failedTransient;
    } catch (...) {
        // Errors of other types count as passing trouble.
        return Outcome::failedTransient;
    }
}

MyTranscriptsSync::DownloadVerdict MyTranscriptsSync::downloadVerdict(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerError& e) {
        switch (e.kind()) {
        case ServerError::Kind::httpError:
        case ServerError::Kind::pairingRejected: {
            const int status = e.status();
            // These statuses concern the session or the server's load rather than one transcript,
            // so the next item would likely meet them too. By contrast, 404 skips just this item,
            // and 500 counts as a failure while the run goes on.
            if (status == 401 || status == 408 || status == 429)
                return DownloadVerdict::abort(Outcome::failedTransient);
            if (status >= 400 && status <= 499)
                return DownloadVerdict::skip();
            return DownloadVerdict::fail();
        }
        case ServerError::Kind::validationFailed:
            return DownloadVerdict::skip();
        case ServerError::Kind::invalidServerURL:
        case ServerError::Kind::unauthorized:
        case ServerError::Kind::notPaired:
        case ServerError::Kind::notAuthenticated:
            return DownloadVerdict::abort(Outcome::blocked);
        }
        return DownloadVerdict::abort(Outcome::failedTransient);
    } catch (...) {
        // An error from outside the server's own kinds, such as a lost connection, would likely
        // hit the next download too, so the run stops and a retry follows.
        return DownloadVerdict::abort(Outcome::failedTransient);
    }
}

// --- Small rules ---

std::optional<fs::path> MyTranscriptsSync::existingCopy(const MyTranscriptRecord& record,
                                                        const fs::path& currentFolder,
                                                        FileSystem& fileSystem) {
    // The recorded place comes first, so if both files exist a refresh goes there. The second look
    // finds copies that were moved along to the current folder.
    if (const fs::path own = record.fileURL(); fileSystem.exists(own))
        return own;
    if (const fs::path moved = currentFolder / record.fileName; fileSystem.exists(moved))
        return moved;
    return std::nullopt;
}

std::optional<Date> MyTranscriptsSync::parseDate(std::string_view text) {
    // Two readings in a fixed order; the first that succeeds wins, and nullopt means neither did.
    if (auto date = ServerClient::parsePermissiveISO8601(text, false))
        return date;
    return ServerClient::parsePermissiveISO8601(text, true);
}

std::vector<MyTranscriptsSync::Downloaded>
MyTranscriptsSync::news(const Report& report, const std::set<std::int64_t>& requested, Date now) {
    std::vector<Downloaded> out;
    // Only new copies are news, not refreshed ones. If a first run brings 40 and id 7 was
    // requested, 7 alone is announced; in later runs a change within newsWindow is enough.
    for (const Downloaded& entry : report.downloaded)
        if (requested.contains(entry.id) || (!report.initial && entry.updatedAt >= now - newsWindow))
            out.push_back(entry);
    return out;
}

// --- For the menu ---

Task<std::vector<MyTranscriptsSync::RecentFile>> MyTranscriptsSync::recentFiles(std::size_t limit) {
    // Reads the ledger from disk, so the list is available before any run has taken place.
    auto self = shared_from_this();
    co_await resumeOn(queue_);
    FileSystem& files = fileSystem();
    auto loaded = QueueFile::load<MyTranscriptRecord>(ledgerURL_(), ledgerLabel, clock_.now(), files);
    std::vector<MyTranscriptRecord> records;
    for (MyTranscriptRecord& record : loaded.entries)
        if (record.state == MyTranscriptRecord::State::downloaded)
            records.push_back(std::move(record));
    // Newest start first, with the higher id first among equals.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.startedAt != b.startedAt ? a.startedAt > b.startedAt : a.id > b.id;
    });
    std::vector<RecentFile> out;
    // Leaves before the folder is resolved, which may have to wait for a volume.
    if (records.empty() || limit == 0)
        co_return out;

    const FolderTarget target = co_await folderProvider_();
    // Caches the answer for the folder that holds the file, not its parent as DeletionJudge does:
    // here the file must be openable, not its absence explained.
    std::map<fs::path, bool> reachable;
    for (const MyTranscriptRecord& record : records) {
        // The same order as existingCopy, which is not used here because each place must be probed
        // before it is stat'ed.
        const std::array<fs::path, 2> places{record.fileURL(), target.url / record.fileName};
        for (const fs::path& place : places) {
            const fs::path folder = place.parent_path();
            auto known = reachable.find(folder);
            if (known == reachable.end()) {
                const bool answer =
                    co_await storage_.isReachable(folder, StorageLocations::reachabilityTimeout);
                known = reachable.emplace(folder, answer).first;
            }
            if (known->second && files.exists(place)) {
                out.push_back(RecentFile{record.id, record.title, record.startedAt, place});
                // One entry per record, even if the file lies in both places.
                break;
            }
        }
        // The limit counts files found, not records tried: with a limit of 5 and the two newest
        // copies missing, seven records are looked at.
        if (out.size() >= limit)
            break;
    }
    co_return out;
}

Task<fs::path> MyTranscriptsSync::currentFolder() {
    auto self = shared_from_this();
    co_await resumeOn(queue_);
    const FolderTarget target = co_await folderProvider_();
    try {
        // The first write would create the folder, but it may be opened before there is any copy.
        createDirectories(target.url);
    } catch (const std::exception&) {
        // The caller opens it all the same; the file manager says what is wrong.
    }
    co_return target.url;
}

Task<void> MyTranscriptsSync::configure(Announcer announcer, RecentChanged onRecentChanged) {
    // The callbacks are changed on the queue, where finish reads them. An empty function turns its
    // callback off.
    auto self = shared_from_this();
    co_await resumeOn(queue_);
    announcer_ = std::move(announcer);
    onRecentChanged_ = std::move(onRecentChanged);
}

} // namespace velnor
