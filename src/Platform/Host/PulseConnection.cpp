/*
 * Keeps a copy of the server's sources, sinks and defaults and tells observers what changed in it.
 * On the loop thread a ready context or a server event starts a read; its three replies fill
 * `next`, and commit() compares that with the old copy and puts it in place. The loop's lock
 * guards the context and the read, `mutex` the copy and the observers, and observer calls and
 * waiting work run on the `events` queue. After a loss a timer builds a new context, whose first
 * read is compared with the devices known before. connect() hands out a connection once its first
 * read is committed.
 */
#include "Platform/Host/PulseConnection.hpp"

#include "Platform/Host/PulseLibrary.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SystemLog.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace velnor {

namespace {

// Identifiers below this are the system object and other fixed objects.
constexpr AudioDeviceID kFirstDeviceID = 100;

// The result of one whole read. The defaults are kept by name, as the server gives them, and idOf
// turns them into identifiers.
struct Snapshot {
    std::vector<PulseDevice> sources;
    std::vector<PulseDevice> sinks;
    std::string defaultSource;
    std::string defaultSink;
};

// The prefix keeps a source and a sink of the same name apart in `ids`: "i:x" and "o:x" get
// different identifiers.
std::string key(const PulseDevice& device) {
    return (device.isSource ? "i:" : "o:") + device.name;
}

// The pointer leads into the snapshot, so it is good until that snapshot is changed or moved from.
const PulseDevice* find(const Snapshot& snapshot, std::string_view name, bool source) {
    for (const PulseDevice& device : source ? snapshot.sources : snapshot.sinks)
        if (device.name == name)
            return &device;
    return nullptr;
}

// A default the list does not contain gives kAudioObjectUnknown.
AudioDeviceID idOf(const Snapshot& snapshot, const std::string& name, bool source) {
    const PulseDevice* device = find(snapshot, name, source);
    return device ? device->id : kAudioObjectUnknown;
}

// The main loop's timers take a moment, not a delay: now plus the delay, with 500 ms added as
// 500,000 microseconds.
timeval after(Duration delay) {
    timeval when{};
    libpulse::api().pa_gettimeofday(&when);
    libpulse::api().pa_timeval_add(
        &when, static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
    return when;
}

// Shared between the observer map and the notices being delivered, so an entry outlives its
// removal from the map while a call still uses it.
struct ObserverEntry {
    // Held while the observer runs, so that ending a subscription waits for a call in flight; recursive
    // so that an observer may end its own subscription.
    std::recursive_mutex mutex;
    // Tells a delivery that copied the entry before the subscription ended not to call it any
    // more.
    bool active = true;
    PulseConnection::Observer call;
};

} // namespace

// Where both locks are needed, the loop's lock comes first and `mutex` second, as in commit().
// Taking the loop's lock with `mutex` held could deadlock with the loop thread.
struct PulseConnection::Impl {
    Options options;
    pa_threaded_mainloop* loop = nullptr;

    // Under the loop's lock.
    pa_context* context = nullptr;
    // Set while a reconnection is due, which keeps a second timer from being added.
    pa_time_event* reconnectTimer = nullptr;
    bool shuttingDown = false;
    // Set by the first commit, not by the context becoming ready; it separates a failed connect()
    // from a later loss.
    bool everReady = false;
    bool connectFailed = false;
    // Set on a loss; the next commit then compares with `lastKnown` and ends its notices with
    // serviceRestarted.
    bool announceRestart = false;
    bool refreshing = false;
    // However many events arrive during a read, one more read follows it.
    bool refreshAgain = false;
    int pending = 0;
    // Filled reply by reply; readers do not see it until commit() moves it into `current`.
    Snapshot next;
    // Reads started and finished, and the work waiting for the read it needs.
    std::uint64_t refreshesStarted = 0;
    // The number is that of the read which must finish before the work may run.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;

    std::atomic<bool> connected{false};

    // The copy and the observers.
    mutable std::mutex mutex;
    Snapshot current;
    Snapshot lastKnown; // before the connection was lost
    // Entries are not removed, so a device that is unplugged and comes back under the same name
    // has its old identifier.
    std::map<std::string, AudioDeviceID> ids;
    AudioDeviceID nextID = kFirstDeviceID;
    std::map<std::uint64_t, std::shared_ptr<ObserverEntry>> observers;
    std::uint64_t nextObserver = 0;

    // Null for an offline connection, which has nothing to announce.
    std::unique_ptr<SerialQueue> events;

    bool startContext();
    void dropContext();
    void scheduleReconnect();
    void startRefresh();
    void finishOne();
    void commit();
    void connectionLost();
    void notify(std::vector<std::pair<Change, AudioDeviceID>> changes);
    void runWaiting(std::uint64_t finished);
    // One entry of a sink or source list with what both tell, or none at the list's end (which
    // finishes that read).
    template <class Info> std::optional<PulseDevice> listed(const Info* info, int eol) {
        if (eol != 0 || !info) {
            finishOne();
            return std::nullopt;
        }
        PulseDevice device;
        // The library's strings last no longer than the callback, so they are copied. A missing
        // description falls back to the name.
        device.name = info->name ? info->name : "";
        device.description = info->description ? info->description : device.name;
        device.rate = info->sample_spec.rate;
        device.channels = info->sample_spec.channels;
        if (info->proplist) {
            const char* bus = libpulse::api().pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
            const char* formFactor =
                libpulse::api().pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
            device.bus = bus ? bus : "";
            device.formFactor = formFactor ? formFactor : "";
        }
        if (info->active_port && info->active_port->name)
            device.activePort = info->active_port->name;
        return device;
    }

    static void onState(pa_context* context, void* userdata);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* userdata);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void onReconnect(pa_mainloop_api* api, pa_time_event* event, const timeval* when, void* userdata);
};

// Needs the loop's lock and no current context. Success means that connecting has begun; the
// outcome arrives in onState. On failure no context is left behind.
bool PulseConnection::Impl::startContext() {
    pa_mainloop_api* api = libpulse::api().pa_threaded_mainloop_get_api(loop);
    pa_proplist* properties = libpulse::api().pa_proplist_new();
    libpulse::api().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
    libpulse::api().pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.velnor.app");
    context = libpulse::api().pa_context_new_with_proplist(api, options.applicationName.c_str(), properties);
    libpulse::api().pa_proplist_free(properties);
    if (!context)
        return false;
    // Set before connecting, so that no change of state is missed.
    libpulse::api().pa_context_set_state_callback(context, onState, this);
    libpulse::api().pa_context_set_subscribe_callback(context, onEvent, this);
    // Without autospawn the library does not launch a server of its own when none runs. A null
    // server name leaves the choice to the library's settings.
    if (libpulse::api().pa_context_connect(context, options.server ? options.server->c_str() : nullptr,
                                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        dropContext();
        return false;
    }
    return true;
}

void PulseConnection::Impl::dropContext() {
    if (!context)
        return;
    // Cleared first, because disconnecting moves the context to its terminated state, and onState
    // would take that for a lost server and plan a reconnection.
    libpulse::api().pa_context_set_state_callback(context, nullptr, nullptr);
    libpulse::api().pa_context_set_subscribe_callback(context, nullptr, nullptr);
    libpulse::api().pa_context_disconnect(context);
    libpulse::api().pa_context_unref(context);
    context = nullptr;
}

void PulseConnection::Impl::scheduleReconnect() {
    if (reconnectTimer || shuttingDown)
        return;
    const timeval when = after(options.reconnectDelay);
    pa_mainloop_api* api = libpulse::api().pa_threaded_mainloop_get_api(loop);
    reconnectTimer = api->time_new(api, &when, onReconnect, this);
}

// Fires once on the loop thread. An attempt that fails at once is planned again here, one that
// fails later through onState.
void PulseConnection::Impl::onReconnect(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                        void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    // The timer is freed and forgotten before scheduleReconnect may run, since that refuses to act
    // while one is set.
    api->time_free(event);
    self.reconnectTimer = nullptr;
    if (self.shuttingDown)
        return;
    // The failed context is released here, outside its own callbacks.
    self.dropContext();
    if (!self.startContext())
        self.scheduleReconnect();
}

void PulseConnection::Impl::onState(pa_context* context, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    switch (libpulse::api().pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        // Subscribed before the first read, so a change made during that read raises an event and
        // leads to another.
        const auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* operation = libpulse::api().pa_context_subscribe(context, mask, nullptr, nullptr))
            libpulse::api().pa_operation_unref(operation);
        self.startRefresh();
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        // Cleared before the context fails its streams, so their owners can tell a lost server from a
        // lost device.
        if (self.connected.exchange(false))
            self.connectionLost();
        // Before the first commit a failure ends the wait in connect(). Later ones plan a retry,
        // also when it was a retry that failed; `connected` is false by then, so the loss is not
        // announced again.
        if (!self.everReady)
            self.connectFailed = true;
        else
            self.scheduleReconnect();
        break;
    default:
        break;
    }
    // Wakes the threads in waitUntil to look at their conditions again, among them one whose query
    // went down with the context.
    libpulse::api().pa_threaded_mainloop_signal(self.loop, 0);
}

void PulseConnection::Impl::connectionLost() {
    // The replies of a read under way will not come. Left set, this flag would hold back the reads
    // after the reconnection.
    refreshing = false;
    refreshAgain = false;
    pending = 0;
    announceRestart = true;
    {
        std::lock_guard lock(mutex);
        // Readers find no devices from here on, while the old copy is kept for the comparison
        // after the restart.
        lastKnown = std::exchange(current, Snapshot{});
    }
    notify({{Change::serviceLost, kAudioObjectUnknown}});
}

void PulseConnection::Impl::onEvent(pa_context*, pa_subscription_event_type_t, std::uint32_t,
                                    void* userdata) {
    // Every event of the three facilities re-reads all of them: there are few devices, and one read keeps
    // the copy consistent.
    static_cast<Impl*>(userdata)->startRefresh();
}

void PulseConnection::Impl::startRefresh() {
    if (refreshing) {
        // The read under way may already have passed the part that changed.
        refreshAgain = true;
        return;
    }
    // Nothing can be asked yet; onState starts a read when the context becomes ready.
    if (!context || libpulse::api().pa_context_get_state(context) != PA_CONTEXT_READY)
        return;
    refreshing = true;
    // Numbers this read. Reads do not overlap, so at commit the count is also the number of the
    // read that finished.
    ++refreshesStarted;
    next = Snapshot{};
    // One for each of the three requests below, set before they are sent because one that cannot
    // be sent is counted off at once.
    pending = 3;
    pa_operation* operations[] = {
        libpulse::api().pa_context_get_server_info(context, onServerInfo, this),
        libpulse::api().pa_context_get_sink_info_list(context, onSinkInfo, this),
        libpulse::api().pa_context_get_source_info_list(context, onSourceInfo, this),
    };
    for (pa_operation* operation : operations) {
        // Gives up our reference only; the request itself goes on.
        if (operation)
            libpulse::api().pa_operation_unref(operation);
        else
            finishOne(); // the context is failing; its state callback follows
    }
}

void PulseConnection::Impl::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    // A failed request comes with null. It is counted all the same, or the read would not end.
    if (info) {
        self.next.defaultSink = info->default_sink_name ? info->default_sink_name : "";
        self.next.defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    self.finishOne();
}

void PulseConnection::Impl::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    if (auto device = self.listed(info, eol)) {
        device->monitor = info->monitor_source_name ? info->monitor_source_name : "";
        self.next.sinks.push_back(std::move(*device));
    }
}

void PulseConnection::Impl::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& self = *static_cast<Impl*>(userdata);
    if (auto device = self.listed(info, eol)) {
        // Must be set before commit(), which builds the device's key from it.
        device->isSource = true;
        device->isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        self.next.sources.push_back(std::move(*device));
    }
}

void PulseConnection::Impl::finishOne() {
    // Counts 3, 2, 1 and goes on at 0. After a loss `refreshing` is false, so a late reply is
    // neither counted nor committed.
    if (!refreshing || --pending > 0)
        return;
    refreshing = false;
    commit();
    // The finished read is published first, so a steady run of events cannot keep readers on an
    // old copy.
    if (std::exchange(refreshAgain, false))
        startRefresh();
}

// Gives the new devices their identifiers, works out the changes and replaces the copy before
// telling anyone, so an observer that looks up the default on an unplug notice finds the new one.
void PulseConnection::Impl::commit() {
    std::vector<std::pair<Change, AudioDeviceID>> changes;
    // The first read announces no changes: connect() has not yet returned the connection to anyone
    // who could observe it.
    const bool first = !everReady;
    {
        std::lock_guard lock(mutex);
        for (auto* list : {&next.sources, &next.sinks})
            for (PulseDevice& device : *list) {
                // A known key keeps its identifier and a new one takes the next: the first device
                // gets 100, the second 101.
                auto [it, added] = ids.emplace(key(device), nextID);
                if (added)
                    ++nextID;
                device.id = it->second;
            }
        // After a loss `current` is empty, and comparing with it would report devices that were
        // there all along as plugged in.
        const Snapshot& before = announceRestart ? lastKnown : current;
        for (bool source : {true, false}) {
            for (const PulseDevice& device : source ? next.sources : next.sinks) {
                // At most one of these three changes is sent for a device. Going from 44100 Hz
                // stereo to 48000 Hz mono gives nominalRate alone, so an observer should read the
                // device again rather than rely on the kind of change.
                const PulseDevice* old = find(before, device.name, source);
                if (!old)
                    changes.emplace_back(Change::devicePlugged, device.id);
                else if (old->rate != device.rate)
                    changes.emplace_back(Change::nominalRate, device.id);
                else if (old->channels != device.channels)
                    changes.emplace_back(Change::streams, device.id);
            }
        }
        // Compared by name. If the new default is not among the devices, the notice carries
        // kAudioObjectUnknown.
        if (before.defaultSource != next.defaultSource)
            changes.emplace_back(Change::defaultInput, idOf(next, next.defaultSource, true));
        if (before.defaultSink != next.defaultSink)
            changes.emplace_back(Change::defaultOutput, idOf(next, next.defaultSink, false));
        // The identifier comes from the old copy; by the time an observer hears it, device() no
        // longer finds it.
        for (bool source : {true, false})
            for (const PulseDevice& device : source ? before.sources : before.sinks)
                if (!find(next, device.name, source))
                    changes.emplace_back(Change::deviceUnplugged, device.id);
        current = std::move(next);
        next = Snapshot{};
    }
    // Added last, so observers have heard what differs before they learn that the server is back.
    if (std::exchange(announceRestart, false))
        changes.emplace_back(Change::serviceRestarted, kAudioObjectUnknown);
    // Connected only once the copy is filled, so a reader never sees a connection without its devices.
    connected = true;
    everReady = true;
    libpulse::api().pa_threaded_mainloop_signal(loop, 0);
    if (!first)
        notify(std::move(changes));
    // Posted after the notices to the same serial queue, so waiting work runs once the observers
    // have been told.
    runWaiting(refreshesStarted);
}

// Takes out the work whose read is done and leaves the rest: when read 5 finishes, an entry
// numbered 5 runs and one numbered 6 stays.
void PulseConnection::Impl::runWaiting(std::uint64_t finished) {
    std::vector<std::function<void()>> due;
    std::erase_if(waiting, [&](auto& entry) {
        if (entry.first > finished)
            return false;
        due.push_back(std::move(entry.second));
        return true;
    });
    if (!due.empty() && events)
        events->post([due = std::move(due)] {
            for (const auto& work : due)
                work();
        });
}

void PulseConnection::Impl::notify(std::vector<std::pair<Change, AudioDeviceID>> changes) {
    if (changes.empty() || !events)
        return;
    // May use `this`, because the destructor runs the queue empty before Impl goes.
    events->post([this, changes = std::move(changes)] {
        std::vector<std::shared_ptr<ObserverEntry>> entries;
        {
            // Held for the copying alone. Observers read devices and defaults from the connection,
            // which takes this same lock and would deadlock.
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : observers)
                entries.push_back(entry);
        }
        for (const auto& [change, device] : changes)
            for (const auto& entry : entries) {
                // Taken anew for each call, so a subscription that ends between two changes does
                // not get the second.
                std::lock_guard call(entry->mutex);
                if (entry->active)
                    entry->call(change, device);
            }
    });
}

PulseConnection::PulseConnection(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

// Has neither loop nor queue: reads find no devices, LoopLock takes nothing and whenCurrent drops
// its work.
std::unique_ptr<PulseConnection> PulseConnection::offline() {
    return std::unique_ptr<PulseConnection>(new PulseConnection(std::make_unique<Impl>()));
}

namespace {

bool isSocket(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A client.conf line "default-server = ..." that is not commented out.
bool namesDefaultServer(const std::filesystem::path& file) {
    // A file that cannot be opened yields no lines and so names no server.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#')
            continue;
        if (line.compare(start, 14, "default-server") != 0)
            continue;
        const std::size_t equals = line.find('=', start);
        // The key needs a value: "default-server = x" counts, "default-server =" followed by
        // blanks or a carriage return does not.
        if (equals != std::string::npos && line.find_first_not_of(" \t\r", equals + 1) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// Looks for signs of a server without loading the library or connecting. True means that an
// attempt is worth making, not that a server runs.
bool PulseConnection::serverMayAnswer(const std::function<const char*(const char*)>& variable) {
    namespace fs = std::filesystem;
    // An empty variable counts as unset.
    auto set = [&](const char* name) -> std::optional<std::string> {
        const char* value = variable(name);
        if (!value || !*value)
            return std::nullopt;
        return std::string(value);
    };
    // The X display counts because the library can learn a server's address from it.
    if (set("PULSE_SERVER") || set("DISPLAY"))
        return true;
    if (const auto runtime = set("PULSE_RUNTIME_PATH"); runtime && isSocket(fs::path(*runtime) / "native"))
        return true;
    if (const auto runtime = set("XDG_RUNTIME_DIR"); runtime && isSocket(fs::path(*runtime) / "pulse/native"))
        return true;
    if (isSocket("/var/run/pulse/native"))
        return true;
    std::vector<fs::path> configs;
    // A file named here replaces the usual ones. Otherwise the user's file is looked for under
    // XDG_CONFIG_HOME, or under HOME when that is unset, and the system's files are added.
    if (const auto named = set("PULSE_CLIENTCONFIG")) {
        configs.emplace_back(*named);
    } else {
        if (const auto config = set("XDG_CONFIG_HOME"))
            configs.push_back(fs::path(*config) / "pulse/client.conf");
        else if (const auto home = set("HOME"))
            configs.push_back(fs::path(*home) / ".config/pulse/client.conf");
        configs.emplace_back("/etc/pulse/client.conf");
        // With an error code a missing directory gives an empty range instead of an exception.
        std::error_code absent;
        for (const auto& entry : fs::directory_iterator("/etc/pulse/client.conf.d", absent))
            configs.push_back(entry.path());
    }
    for (const fs::path& config : configs)
        if (namesDefaultServer(config))
            return true;
    return false;
}

bool PulseConnection::serverMayAnswer() {
    return serverMayAnswer([](const char* name) -> const char* { return std::getenv(name); });
}

// Blocks until the first read is committed, the attempt fails or connectTimeout passes; the last
// two give null.
std::unique_ptr<PulseConnection> PulseConnection::connect(Options options) {
    if (!libpulse::load()) {
        SystemLog("com.velnor.app", "PulseAudio").error("%{public}s", libpulse::loadFailure());
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->loop = libpulse::api().pa_threaded_mainloop_new();
    if (!impl->loop)
        return nullptr;
    libpulse::api().pa_threaded_mainloop_set_name(impl->loop, "com.velnor.app.pulse");
    impl->events = std::make_unique<SerialQueue>("com.velnor.app.pulse.events", Priority::userInitiated);
    // From here the connection owns the loop, and the early returns below clean up through its
    // destructor.
    std::unique_ptr<PulseConnection> connection(new PulseConnection(std::move(impl)));
    Impl& s = *connection->impl_;
    if (libpulse::api().pa_threaded_mainloop_start(s.loop) < 0) {
        // The pointer is cleared as the loop is freed, so the destructor does not stop and free it
        // again.
        libpulse::api().pa_threaded_mainloop_free(std::exchange(s.loop, nullptr));
        return nullptr;
    }
    bool ready;
    {
        // Confined to this block, so the lock is given back before an early return destroys the
        // connection, whose destructor stops the loop.
        LoopLock lock(*connection);
        if (!s.startContext())
            return nullptr;
        // A failed attempt ends the wait as well, hence the second look at everReady.
        ready = connection->waitUntil([&s] { return s.everReady || s.connectFailed; },
                                      s.options.connectTimeout) &&
                s.everReady;
    }
    return ready ? std::move(connection) : nullptr;
}

PulseConnection::~PulseConnection() {
    Impl& s = *impl_;
    if (s.loop) {
        {
            LoopLock lock(*this);
            // Set with the lock held, so no callback can plan another reconnection afterwards.
            s.shuttingDown = true;
            if (s.reconnectTimer) {
                pa_mainloop_api* api = libpulse::api().pa_threaded_mainloop_get_api(s.loop);
                api->time_free(std::exchange(s.reconnectTimer, nullptr));
            }
            s.dropContext();
        }
        // Called without the loop's lock: stopping waits for the loop thread, which needs that
        // lock to finish. After this nothing more is posted to `events`.
        libpulse::api().pa_threaded_mainloop_stop(s.loop);
        libpulse::api().pa_threaded_mainloop_free(s.loop);
        s.loop = nullptr;
    }
    // Runs the notices already posted; they read the observers under the lock.
    s.events.reset();
}

bool PulseConnection::isConnected() const {
    return impl_->connected.load();
}

std::vector<PulseDevice> PulseConnection::devices() const {
    std::lock_guard lock(impl_->mutex);
    // Copied under the lock, sources first, so the caller's list does not change with later reads.
    std::vector<PulseDevice> all = impl_->current.sources;
    all.insert(all.end(), impl_->current.sinks.begin(), impl_->current.sinks.end());
    return all;
}

std::optional<PulseDevice> PulseConnection::device(AudioDeviceID id) const {
    if (id == kAudioObjectUnknown)
        return std::nullopt;
    std::lock_guard lock(impl_->mutex);
    for (const auto* list : {&impl_->current.sources, &impl_->current.sinks})
        for (const PulseDevice& device : *list)
            if (device.id == id)
                return device;
    return std::nullopt;
}

std::optional<PulseDevice> PulseConnection::device(std::string_view name, bool source) const {
    std::lock_guard lock(impl_->mutex);
    if (const PulseDevice* device = find(impl_->current, name, source))
        return *device;
    return std::nullopt;
}

AudioDeviceID PulseConnection::defaultSource() const {
    std::lock_guard lock(impl_->mutex);
    return idOf(impl_->current, impl_->current.defaultSource, true);
}

AudioDeviceID PulseConnection::defaultSink() const {
    std::lock_guard lock(impl_->mutex);
    return idOf(impl_->current, impl_->current.defaultSink, false);
}

Subscription PulseConnection::observe(Observer observer) {
    auto entry = std::make_shared<ObserverEntry>();
    entry->call = std::move(observer);
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->nextObserver++;
        impl_->observers.emplace(id, entry);
    }
    // Uses Impl through a plain pointer, so the subscription has to end before the connection is
    // destroyed.
    return Subscription([impl = impl_.get(), id, weak = std::weak_ptr<ObserverEntry>(entry)] {
        if (auto e = weak.lock()) {
            // Waits for a call running on another thread; within the observer itself the recursive
            // lock lets it through. It is released before `mutex` is taken.
            std::lock_guard call(e->mutex);
            e->active = false;
        }
        std::lock_guard lock(impl->mutex);
        impl->observers.erase(id);
    });
}

// Runs the work on the `events` queue after a read that began later than this call. On an offline
// connection the work is dropped.
void PulseConnection::whenCurrent(std::function<void()> work) {
    Impl& s = *impl_;
    if (!s.loop)
        return;
    LoopLock lock(*this);
    // A read already under way may have started before the change this work is about.
    s.waiting.emplace_back(s.refreshesStarted + 1, std::move(work));
    // With read 4 under way the work waits for read 5, which this call requests; with none under
    // way read 5 starts now. While the server is away the work stays until the first read after
    // the reconnection.
    s.startRefresh();
}

PulseConnection::LoopLock::LoopLock(const PulseConnection& connection)
    : loop_(connection.impl_->loop) {
    // A callback on the loop thread holds the lock already and must not take it again, so the
    // destructor unlocks only what was taken here.
    if (loop_ && !libpulse::api().pa_threaded_mainloop_in_thread(loop_)) {
        libpulse::api().pa_threaded_mainloop_lock(loop_);
        taken_ = true;
    }
}

PulseConnection::LoopLock::~LoopLock() {
    if (taken_)
        libpulse::api().pa_threaded_mainloop_unlock(loop_);
}

// Null before the first commit and from the moment the server is lost. Hold a LoopLock for as long
// as the result is used.
pa_context* PulseConnection::context() const {
    return impl_->connected.load() ? impl_->context : nullptr;
}

bool PulseConnection::inLoopThread() const {
    return impl_->loop && libpulse::api().pa_threaded_mainloop_in_thread(impl_->loop);
}

// Call with a LoopLock held: the wait gives the lock up while it sleeps, so callbacks can run, and
// has it again whenever `done` is asked.
bool PulseConnection::waitUntil(const std::function<bool()>& done, Duration timeout) const {
    if (done())
        return true;
    // Waiting on the loop thread would block the very callbacks that could make the condition
    // true.
    if (!impl_->loop || inLoopThread())
        return false;
    // Lives on this stack; the timer that points to it is freed before the function returns.
    struct Deadline {
        pa_threaded_mainloop* loop;
        bool passed = false;
    } deadline{impl_->loop};
    pa_mainloop_api* api = libpulse::api().pa_threaded_mainloop_get_api(impl_->loop);
    const timeval when = after(timeout);
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto& d = *static_cast<Deadline*>(userdata);
            d.passed = true;
            libpulse::api().pa_threaded_mainloop_signal(d.loop, 0);
        },
        &deadline);
    // A signal wakes all waiters whatever it was meant for, so the condition is tested after each
    // one.
    while (!done() && !deadline.passed)
        libpulse::api().pa_threaded_mainloop_wait(impl_->loop);
    api->time_free(timer);
    // Asked once more, so a condition met just as the time ran out still counts.
    return done();
}

void PulseConnection::signal() const {
    // With 0 the signalling callback does not wait for the woken thread to respond.
    if (impl_->loop)
        libpulse::api().pa_threaded_mainloop_signal(impl_->loop, 0);
}

} // namespace velnor
