// The PulseAudio layer: a threaded libpulse main loop that feeds a snapshot on the main thread.
#include "platform/linux/pulse/pulse_audio_devices.h"

#include <algorithm>
#include <deque>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>
#include <utility>

#include "base/output.h"
#include "platform/linux/pulse_readings/pulse_device_readings.h"
#include "platform/linux/pulse_readings/pulse_device_tracker.h"

namespace proctor {

namespace {

// Follows a PulseAudio server from libpulse's own loop thread and keeps, on the main thread, a
// snapshot from which the device queries answer. Answers and events from the server go into the
// tracker, reconcile() takes out what changed, and publish() posts it to the main queue as a task
// that updates the snapshot before telling the observer. Until start() has taken the first
// listing, changes collect in `m_initial` instead. A failed connection goes through
// connectionLost() to a timed retry, and a new one lists everything again from ready(). The
// destructor has to stop the loop before the state its callbacks use goes away.
PulseProperties toProperties(const pa_proplist* list) {
  PulseProperties properties;
  if (list == nullptr) {
    return properties;
  }
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    // pa_proplist_gets returns null for a value that is not valid UTF-8 text, so binary properties
    // are left out.
    if (const char* value = pa_proplist_gets(list, key)) {
      properties.emplace(key, value);
    }
  }
  return properties;
}

// libpulse passes null for a string it does not have, and building a std::string from null is
// undefined, so null becomes an empty string.
std::string text(const char* value) {
  return value == nullptr ? std::string() : std::string(value);
}

// What the main thread knows; only tasks posted by the layer change it.
struct Snapshot {
  std::vector<PulseDevice> devices;
  std::optional<std::uint32_t> defaultOutput;
};

// Devices that stay keep their order and new ones go to the end: with 1 and 2 in the list,
// removing 1, changing 2 and adding 3 leaves the new 2, then 3. A changed entry whose id is not in
// the list is ignored, not added.
void applyChanges(Snapshot& snapshot, const PulseDeviceChanges& changes) {
  for (const std::uint32_t id : changes.removed) {
    std::erase_if(snapshot.devices,
                  [id](const PulseDevice& entry) { return entry.readings.objectId == id; });
  }
  for (const PulseDevice& changed : changes.changed) {
    for (PulseDevice& entry : snapshot.devices) {
      if (entry.readings.objectId == changed.readings.objectId) {
        entry = changed;
      }
    }
  }
  snapshot.devices.insert(snapshot.devices.end(), changes.added.begin(), changes.added.end());
  // The flag is needed beside the value because an empty default is news too: it means there is no
  // default output any more.
  if (changes.defaultChanged) {
    snapshot.defaultOutput = changes.defaultOutput;
  }
}

std::vector<AudioDeviceRef> refsOf(const std::vector<PulseDevice>& devices) {
  std::vector<AudioDeviceRef> refs;
  refs.reserve(devices.size());
  for (const auto& entry : devices) {
    refs.push_back(AudioDeviceRef{entry.readings.objectId});
  }
  return refs;
}

// Shared with the posted tasks, so that one still queued when the layer is destroyed has a
// snapshot to write to.
struct MainState {
  Snapshot snapshot;
  AudioDeviceObserver* observer = nullptr;
};

template <typename PortInfo>
void takePorts(PulseDeviceFacts& facts,
               PortInfo* const* ports,
               std::uint32_t count,
               const PortInfo* active) {
  facts.ports.clear();
  // The count alone is not relied on: a null array gives no ports, and a null entry is skipped.
  for (std::uint32_t i = 0; i < count && ports != nullptr; ++i) {
    if (ports[i] != nullptr) {
      facts.ports.push_back(text(ports[i]->name));
    }
  }
  facts.activePort = active == nullptr ? std::string() : text(active->name);
}

// What a sink's and a source's records share, under the same names in both.
template <typename Info>
PulseNode nodeFrom(const Info& info) {
  PulseNode node;
  node.facts.name = text(info.name);
  node.facts.description = text(info.description);
  node.facts.properties = toProperties(info.proplist);
  node.facts.driver = text(info.driver);
  takePorts(node.facts, info.ports, info.n_ports, info.active_port);
  node.card = info.card;
  return node;
}

}  // namespace

// Every member below `m_loop` is guarded by the main loop's lock: the loop's own thread holds
// it in every callback, other threads take it explicitly. `m_main` belongs to the main thread.
struct PulseAudioDevices::Impl {
  Impl(MainQueue& mainQueue, Options options)
      : m_mainQueue(mainQueue), m_options(std::move(options)) {}

  void start();
  void stop();

  // Connection.
  void connect();
  void scheduleRetry();
  void connectionLost(pa_context* context);
  // Drops what the server said over a connection that is gone or being replaced; what the
  // main thread was told stays, so a reconnection posts only the differences.
  void forgetServerState();
  static void onContextState(pa_context* context, void* userdata);
  static void onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  static void onSettleTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  void ready(pa_context* context);

  // Listing and events.
  void listingStepDone();
  static void onSubscription(pa_context* context,
                             pa_subscription_event_type_t type,
                             std::uint32_t index,
                             void* userdata);
  // Cards, sinks and sources, listed or queried one by one: each entry is stored, and the end
  // of the answer runs `finish` (a step of the first listing, or a reconciliation after an
  // event).
  template <typename Info, void (Impl::*store)(const Info&), void (Impl::*finish)()>
  static void onInfo(pa_context* context, const Info* info, int eol, void* userdata);
  static void onServerList(pa_context* context, const pa_server_info* info, void* userdata);
  static void onServer(pa_context* context, const pa_server_info* info, void* userdata);
  void storeCard(const pa_card_info& info);
  void storeQueriedCard(const pa_card_info& info);
  void finishCardQuery();
  void storeSink(const pa_sink_info& info);
  void storeSource(const pa_source_info& info);
  void requestCard(std::uint32_t index, bool again);
  static std::optional<std::string> defaultSinkNameFrom(const pa_server_info& info);

  // Working out what changed and telling the main thread.
  void reconcile();
  void scheduleSettleTime();
  void publish(PulseDeviceChanges changes);

  void logOnMainThread(std::string message, LogLevel level);

  MainQueue& m_mainQueue;
  const Options m_options;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_mainloop_api* m_api = nullptr;
  // The one context whose callbacks count. Each callback that receives a context compares it with
  // this one and returns if they differ, so late answers from an earlier connection change
  // nothing.
  pa_context* m_context = nullptr;
  // A failed context on which a reference is still held, until the next connect() or stop()
  // releases it.
  pa_context* m_deadContext = nullptr;
  // Set while a retry is pending, which keeps scheduleRetry() from starting a second one.
  pa_time_event* m_retryEvent = nullptr;
  // Reconciles again when a device that lost its sink has waited long enough for its card.
  pa_time_event* m_settleEvent = nullptr;
  std::chrono::milliseconds m_retryDelay{0};
  // Only chooses the wording of the outage message: a connection lost, or one never made.
  bool m_contextWasReady = false;
  bool m_outageLogged = false;
  bool m_stopping = false;

  // Which sinks and sources are devices, and what the main thread has been told.
  PulseDeviceTracker m_tracker;
  // Card queries in the order they were sent, and whether the oldest has had its answer.
  std::deque<std::uint32_t> m_cardQueries;
  bool m_cardQueryAnswered = false;
  // Answers still awaited before the listing is complete.
  int m_listingSteps = 0;
  // While this is false reconcile() does nothing, so a half-read listing is never taken for a
  // change.
  bool m_listed = false;

  // Until construction has taken it, changes land here instead of being posted.
  std::optional<Snapshot> m_initial = Snapshot{};
  bool m_firstAttemptOver = false;
  bool m_deadlinePassed = false;

  std::shared_ptr<MainState> m_main = std::make_shared<MainState>();
};

// Runs on the constructing thread. The lock is held from before connect() until the snapshot is
// taken, except inside pa_threaded_mainloop_wait, which releases it while it sleeps so that the
// callbacks can run.
void PulseAudioDevices::Impl::start() {
  m_loop = pa_threaded_mainloop_new();
  m_api = pa_threaded_mainloop_get_api(m_loop);
  m_retryDelay = m_options.firstRetryDelay;
  pa_threaded_mainloop_start(m_loop);

  pa_threaded_mainloop_lock(m_loop);
  connect();
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline,
                 static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            m_options.firstListingTimeout)
                                            .count()));
  pa_time_event* deadlineEvent = m_api->time_new(m_api, &deadline, &Impl::onDeadline, this);
  // A wake-up by itself proves nothing, so the flags are checked each time. Any one of them ends
  // the wait: the listing is complete, the first attempt failed, or the deadline passed.
  while (!m_listed && !m_firstAttemptOver && !m_deadlinePassed) {
    pa_threaded_mainloop_wait(m_loop);
  }
  // Freed here whether or not it fired; onDeadline leaves the event alone.
  m_api->time_free(deadlineEvent);
  // Taking the snapshot and clearing `m_initial` under one lock leaves no gap: a change published
  // earlier is in the snapshot, a later one is posted. After a timeout the snapshot is empty, and
  // a listing that completes later arrives as added devices.
  m_main->snapshot = std::move(*m_initial);
  m_initial.reset();
  pa_threaded_mainloop_unlock(m_loop);
}

void PulseAudioDevices::Impl::stop() {
  pa_threaded_mainloop_lock(m_loop);
  m_stopping = true;
  for (pa_time_event** event : {&m_retryEvent, &m_settleEvent}) {
    if (*event != nullptr) {
      m_api->time_free(*event);
      *event = nullptr;
    }
  }
  for (pa_context** context : {&m_context, &m_deadContext}) {
    if (*context != nullptr) {
      // The callbacks go first because disconnecting moves a live context to the terminated state,
      // which onContextState would treat as a lost connection.
      pa_context_set_state_callback(*context, nullptr, nullptr);
      pa_context_set_subscribe_callback(*context, nullptr, nullptr);
      pa_context_disconnect(*context);
      pa_context_unref(*context);
      *context = nullptr;
    }
  }
  // The lock must be released before the loop is stopped: stopping waits for the loop's thread,
  // which needs the lock to finish.
  pa_threaded_mainloop_unlock(m_loop);
  pa_threaded_mainloop_stop(m_loop);
  pa_threaded_mainloop_free(m_loop);
  // Tasks already in the main queue may still run after this; they update the shared snapshot and
  // notify nobody.
  m_main->observer = nullptr;
}

// Called with the loop's lock held, by start() or from the retry timer. Neither runs inside a
// callback of the dead context, so this is a point where it can be released.
void PulseAudioDevices::Impl::connect() {
  if (m_deadContext != nullptr) {
    pa_context_unref(m_deadContext);
    m_deadContext = nullptr;
  }
  m_contextWasReady = false;
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "proctor-agent");
  m_context = pa_context_new_with_proplist(m_api, "proctor-agent", properties);
  pa_proplist_free(properties);
  if (m_context == nullptr) {
    // Takes the same path as a refused connection, so that start() is woken and a retry is
    // scheduled.
    connectionLost(nullptr);
    return;
  }
  pa_context_set_state_callback(m_context, &Impl::onContextState, this);
  const char* server = m_options.server.empty() ? nullptr : m_options.server.c_str();
  // The state callback can run before pa_context_connect returns. If it has already handled the
  // failure, `m_context` is null, and the second test keeps the loss from being handled twice.
  if (pa_context_connect(m_context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
      m_context != nullptr) {
    connectionLost(m_context);
  }
}

void PulseAudioDevices::Impl::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  if (context != self->m_context) {
    return;
  }
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      self->ready(context);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->connectionLost(context);
      break;
    default:
      break;
  }
}

void PulseAudioDevices::Impl::ready(pa_context* context) {
  m_contextWasReady = true;
  // A connection that succeeded ends the backoff, so the next outage starts again from the
  // shortest delay.
  m_retryDelay = m_options.firstRetryDelay;
  if (m_outageLogged) {
    logOnMainThread("Reconnected to the sound server", LogLevel::info);
    m_outageLogged = false;
  }
  forgetServerState();

  // Subscribing first: anything that changes while the lists are read is then seen again.
  pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
  const auto mask =
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
  // Cards are asked for before sinks and sources. Replies come in request order, so a listed card
  // is stored before the sink or source that names it.
  pa_operation* operations[] = {
      pa_context_subscribe(context, mask, nullptr, nullptr),
      pa_context_get_card_info_list(
          context, &Impl::onInfo<pa_card_info, &Impl::storeCard, &Impl::listingStepDone>, this),
      pa_context_get_sink_info_list(
          context, &Impl::onInfo<pa_sink_info, &Impl::storeSink, &Impl::listingStepDone>, this),
      pa_context_get_source_info_list(
          context, &Impl::onInfo<pa_source_info, &Impl::storeSource, &Impl::listingStepDone>, this),
      pa_context_get_server_info(context, &Impl::onServerList, this),
  };
  // Four, not five: the subscription has no completion callback and so never reports a step.
  // Setting the count after sending is in time, because the loop delivers the answers only once
  // this callback has returned.
  m_listingSteps = 4;
  for (pa_operation* operation : operations) {
    if (operation != nullptr) {
      // Drops only this side's reference; the request goes on and its callback still runs.
      pa_operation_unref(operation);
    }
  }
}

void PulseAudioDevices::Impl::forgetServerState() {
  // Must be false while the tracker is empty, or the next reconcile() could report the devices as
  // removed just because the connection dropped.
  m_listed = false;
  // The answers to these queries belonged to the old connection and are dropped on arrival, so
  // nothing would ever take the entries off the queue.
  m_cardQueries.clear();
  m_cardQueryAnswered = false;
  m_tracker.forgetServer();
}

// Through the main queue, so that what the layer finds while the agent starts up is logged
// after the agent's own first line, in order with the layer's notifications.
void PulseAudioDevices::Impl::logOnMainThread(std::string message, LogLevel level) {
  m_mainQueue.post([message = std::move(message), level] { sendLog(message, level); });
}

// `context` is null when none could be created. The error text is read while the context is still
// current, then its callbacks are cleared so that it cannot report again.
void PulseAudioDevices::Impl::connectionLost(pa_context* context) {
  if (!m_outageLogged) {
    const std::string reason = context != nullptr ? pa_strerror(pa_context_errno(context))
                                                  : std::string("cannot create a context");
    logOnMainThread((m_contextWasReady ? "Lost the connection to the sound server: "
                                       : "Cannot connect to the sound server: ") +
                        reason,
                    LogLevel::warn);
    m_outageLogged = true;
  }
  forgetServerState();
  // A failed context is dead; it is released from the retry timer, not from its own callback.
  if (context != nullptr) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    m_deadContext = context;
  }
  m_context = nullptr;
  // Also set by later losses, when nobody is waiting any more; it matters only to the loop in
  // start().
  m_firstAttemptOver = true;
  pa_threaded_mainloop_signal(m_loop, 0);
  scheduleRetry();
}

void PulseAudioDevices::Impl::scheduleRetry() {
  if (m_stopping || m_retryEvent != nullptr) {
    return;
  }
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when,
                 static_cast<pa_usec_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(m_retryDelay).count()));
  m_retryEvent = m_api->time_new(m_api, &when, &Impl::onRetry, this);
  // The delay just used is doubled for the next attempt, up to the limit. With the default options
  // the waits are 500, 1000, 2000, 4000, then 5000 ms from there on.
  m_retryDelay = std::min(m_retryDelay * 2, m_options.maxRetryDelay);
}

void PulseAudioDevices::Impl::onRetry(pa_mainloop_api* api,
                                      pa_time_event* event,
                                      const struct timeval*,
                                      void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  api->time_free(event);
  // Cleared before connect(), which can fail at once and call scheduleRetry(); with the old
  // pointer still set, that call would return and no further retry would come.
  self->m_retryEvent = nullptr;
  self->connect();
}

void PulseAudioDevices::Impl::onDeadline(pa_mainloop_api*,
                                         pa_time_event*,
                                         const struct timeval*,
                                         void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  self->m_deadlinePassed = true;
  pa_threaded_mainloop_signal(self->m_loop, 0);
}

// Called once for each of the four answers. `m_listed` has to be set before reconcile(), which
// otherwise returns without publishing the listing.
void PulseAudioDevices::Impl::listingStepDone() {
  if (--m_listingSteps == 0) {
    m_listed = true;
    reconcile();
    pa_threaded_mainloop_signal(m_loop, 0);
  }
}

// An event carries only an index. A new or changed object is therefore read again and reconciled
// when its answer ends, while a removed one has nothing left to read and is taken out of the
// tracker at once.
void PulseAudioDevices::Impl::onSubscription(pa_context* context,
                                             pa_subscription_event_type_t type,
                                             std::uint32_t index,
                                             void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  if (context != self->m_context) {
    return;
  }
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // "change" may come before "new": both read the object again.
  const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  pa_operation* operation = nullptr;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) {
        self->m_tracker.removeSink(index);
        self->reconcile();
      } else {
        operation = pa_context_get_sink_info_by_index(
            context, index, &Impl::onInfo<pa_sink_info, &Impl::storeSink, &Impl::reconcile>, self);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (removed) {
        self->m_tracker.removeSource(index);
        self->reconcile();
      } else {
        operation = pa_context_get_source_info_by_index(
            context, index, &Impl::onInfo<pa_source_info, &Impl::storeSource, &Impl::reconcile>,
            self);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_CARD:
      if (removed) {
        self->m_tracker.removeCard(index);
        self->reconcile();
      } else {
        self->requestCard(index, /*again=*/true);
      }
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      operation = pa_context_get_server_info(context, &Impl::onServer, self);
      break;
    default:
      break;
  }
  if (operation != nullptr) {
    pa_operation_unref(operation);
  }
}

void PulseAudioDevices::Impl::storeCard(const pa_card_info& info) {
  PulseCard card;
  card.name = text(info.name);
  card.properties = toProperties(info.proplist);
  // A card may have no active profile; the profile name and the sink and source counts then keep
  // their defaults.
  if (const pa_card_profile_info2* profile = info.active_profile2) {
    card.activeProfile = text(profile->name);
    card.profileSinks = profile->n_sinks;
    card.profileSources = profile->n_sources;
  }
  m_tracker.setCard(info.index, std::move(card));
}

void PulseAudioDevices::Impl::storeSink(const pa_sink_info& info) {
  m_tracker.setSink(info.index, nodeFrom(info));
  // A sink without a card carries PA_INVALID_INDEX, which requestCard() ignores, so no check is
  // needed here.
  requestCard(info.card, /*again=*/false);
}

void PulseAudioDevices::Impl::storeSource(const pa_source_info& info) {
  PulseNode source = nodeFrom(info);
  // `monitor_of_sink` is PA_INVALID_INDEX for a real input. Any other value marks the monitor of a
  // sink, for which no card is requested.
  source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  m_tracker.setSource(info.index, std::move(source));
  if (info.monitor_of_sink == PA_INVALID_INDEX) {
    requestCard(info.card, /*again=*/false);
  }
}

// Reads a card: one a sink or source names but that is not known yet, or, with `again`, one
// whose change event came in.
void PulseAudioDevices::Impl::requestCard(std::uint32_t index, bool again) {
  if (index == PA_INVALID_INDEX || m_context == nullptr) {
    return;
  }
  const bool queried =
      std::find(m_cardQueries.begin(), m_cardQueries.end(), index) != m_cardQueries.end();
  // Without `again`, one query under way is enough, so two sinks on one card ask once. With
  // `again`, a second query is sent even so, because the answer under way may predate the change;
  // the same index can then be queued twice.
  if (!again && (queried || !m_tracker.cardWanted(index))) {
    return;
  }
  if (pa_operation* operation = pa_context_get_card_info_by_index(
          m_context, index,
          &Impl::onInfo<pa_card_info, &Impl::storeQueriedCard, &Impl::finishCardQuery>, this)) {
    // Queued only when the request was really made. finishCardQuery() pairs answers with the front
    // of the queue, so an entry without an answer would shift all those after it.
    m_cardQueries.push_back(index);
    if (again) {
      m_tracker.cardChanging(index);
    }
    pa_operation_unref(operation);
  }
}

void PulseAudioDevices::Impl::storeQueriedCard(const pa_card_info& info) {
  storeCard(info);
  m_cardQueryAnswered = true;
}

// Replies come in request order: the end of one ends the oldest card query.
void PulseAudioDevices::Impl::finishCardQuery() {
  if (!m_cardQueries.empty()) {
    if (!m_cardQueryAnswered) {
      m_tracker.markCardMissing(m_cardQueries.front());
    }
    m_cardQueries.pop_front();
    m_cardQueryAnswered = false;
  }
  reconcile();
}

// libpulse calls this once per entry with `eol` at 0, then once more with a positive `eol` at the
// end or a negative one on failure. Three cards make three stores and one finish. A failed request
// also runs `finish`, so the listing does not wait for it forever.
template <typename Info,
          void (PulseAudioDevices::Impl::*store)(const Info&),
          void (PulseAudioDevices::Impl::*finish)()>
void PulseAudioDevices::Impl::onInfo(pa_context* context,
                                     const Info* info,
                                     int eol,
                                     void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  if (context != self->m_context) {
    return;
  }
  if (eol == 0 && info != nullptr) {
    (self->*store)(*info);
    return;
  }
  (self->*finish)();
}

std::optional<std::string> PulseAudioDevices::Impl::defaultSinkNameFrom(
    const pa_server_info& info) {
  if (info.default_sink_name == nullptr) {
    return std::nullopt;
  }
  return std::string(info.default_sink_name);
}

void PulseAudioDevices::Impl::onServerList(pa_context* context,
                                           const pa_server_info* info,
                                           void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  if (context != self->m_context) {
    return;
  }
  // A failed answer has null info; it clears the default name but still counts as a step, or the
  // listing would never complete.
  self->m_tracker.setDefaultSinkName(info != nullptr ? defaultSinkNameFrom(*info) : std::nullopt);
  self->listingStepDone();
}

void PulseAudioDevices::Impl::onServer(pa_context* context,
                                       const pa_server_info* info,
                                       void* userdata) {
  auto* self = static_cast<Impl*>(userdata);
  // Unlike in the first listing, a failed answer here leaves the known default as it is.
  if (context != self->m_context || info == nullptr) {
    return;
  }
  // The server changes for many reasons; only a new default sink name is a default change.
  if (self->m_tracker.setDefaultSinkName(defaultSinkNameFrom(*info))) {
    self->reconcile();
  }
}

void PulseAudioDevices::Impl::reconcile() {
  if (!m_listed) {
    return;
  }
  // The deadline is looked up only after the changes are taken, so that the timer follows the
  // tracker's state as it is after this pass.
  auto changes = m_tracker.takeChanges(PulseDeviceTracker::Clock::now());
  scheduleSettleTime();
  if (changes) {
    publish(std::move(*changes));
  }
}

void PulseAudioDevices::Impl::scheduleSettleTime() {
  const auto deadline = m_tracker.nextDeadline();
  if (!deadline) {
    if (m_settleEvent != nullptr) {
      m_api->time_free(m_settleEvent);
      m_settleEvent = nullptr;
    }
    return;
  }
  // The wait is clamped at zero because it is cast to an unsigned type, where a negative value
  // would become an enormous delay. A deadline 300 ms ahead gives 300000 microseconds; one 20 ms
  // past gives 0 and fires at once.
  const auto wait = std::max(std::chrono::duration_cast<std::chrono::microseconds>(
                                 *deadline - PulseDeviceTracker::Clock::now()),
                             std::chrono::microseconds(0));
  timeval when{};
  // libpulse timers take wall-clock time, so the remaining wait is added to the current time of
  // day.
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(wait.count()));
  if (m_settleEvent != nullptr) {
    m_api->time_restart(m_settleEvent, &when);
  } else {
    m_settleEvent = m_api->time_new(m_api, &when, &Impl::onSettleTime, this);
  }
}

// The event is not freed here: reconcile() goes on to scheduleSettleTime(), which restarts it for
// the next deadline or frees it when there is none.
void PulseAudioDevices::Impl::onSettleTime(pa_mainloop_api*,
                                           pa_time_event*,
                                           const struct timeval*,
                                           void* userdata) {
  static_cast<Impl*>(userdata)->reconcile();
}

// One task per change, so that the main thread sees a device and the default that names it
// at once: the list first, then readings that changed, then the default.
void PulseAudioDevices::Impl::publish(PulseDeviceChanges changes) {
  if (m_initial) {
    applyChanges(*m_initial, changes);
    return;
  }
  // Captures the shared state and not `this`, since the task may run after the layer has been
  // destroyed.
  m_mainQueue.post([main = m_main, changes = std::move(changes)] {
    // Applied before any notification, so an observer that queries the layer from its callback
    // already sees the new state. Without an observer the snapshot is still kept up to date.
    applyChanges(main->snapshot, changes);
    if (main->observer == nullptr) {
      return;
    }
    if (!changes.added.empty() || !changes.removed.empty()) {
      std::vector<AudioDeviceRef> removed;
      for (const std::uint32_t id : changes.removed) {
        removed.push_back(AudioDeviceRef{id});
      }
      main->observer->deviceListChanged(refsOf(changes.added), removed);
    }
    if (!changes.changed.empty()) {
      main->observer->devicesChanged(refsOf(changes.changed));
    }
    if (changes.defaultChanged) {
      main->observer->defaultOutputChanged();
    }
  });
}

PulseAudioDevices::PulseAudioDevices(MainQueue& mainQueue, Options options)
    : m_impl(std::make_unique<Impl>(mainQueue, std::move(options))) {
  m_impl->start();
}

PulseAudioDevices::PulseAudioDevices(MainQueue& mainQueue)
    : PulseAudioDevices(mainQueue, Options{}) {}

PulseAudioDevices::~PulseAudioDevices() {
  // Must come before `m_impl` is destroyed, as the loop's callbacks hold a plain pointer to it.
  m_impl->stop();
}

std::vector<AudioDeviceRef> PulseAudioDevices::allOutputDevices() const {
  std::vector<AudioDeviceRef> devices;
  for (const auto& entry : m_impl->m_main->snapshot.devices) {
    if (entry.output) {
      devices.push_back(AudioDeviceRef{entry.readings.objectId});
    }
  }
  return devices;
}

std::optional<AudioDeviceRef> PulseAudioDevices::defaultOutputDevice() const {
  const auto& id = m_impl->m_main->snapshot.defaultOutput;
  if (!id) {
    return std::nullopt;
  }
  return AudioDeviceRef{*id};
}

std::optional<AudioDeviceRef> PulseAudioDevices::defaultSystemOutputDevice() const {
  return defaultOutputDevice();
}

bool PulseAudioDevices::isDefaultOutputDevice(AudioDeviceRef device) const {
  // With no default output the comparison is false for every device.
  return m_impl->m_main->snapshot.defaultOutput == device.objectId;
}

AudioDeviceReadings PulseAudioDevices::read(AudioDeviceRef device) const {
  const Snapshot& snapshot = m_impl->m_main->snapshot;
  for (const auto& entry : snapshot.devices) {
    if (entry.readings.objectId == device.objectId) {
      AudioDeviceReadings readings = entry.readings;
      // Worked out at each read, because the default can move to another device without new
      // readings for this one.
      readings.isDefaultSystemOutput = snapshot.defaultOutput == device.objectId;
      return readings;
    }
  }
  // A caller may hold a reference to a device that has since been removed; it gets the id back
  // with a placeholder name instead of an error.
  AudioDeviceReadings readings;
  readings.objectId = device.objectId;
  readings.name = std::string(kUnknownDeviceName);
  return readings;
}

// Takes effect for tasks that run from now on. Devices already in the snapshot are not announced,
// so a new observer has to query them itself. Passing null stops the notifications.
void PulseAudioDevices::setObserver(AudioDeviceObserver* observer) {
  m_impl->m_main->observer = observer;
}

}  // namespace proctor
