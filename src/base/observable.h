// Observable properties and pass-through subjects: the agent's publisher/subscriber mechanism.
//
// Semantics every subsystem relies on:
//  - subscribing to a Published<T> delivers its current value at once, synchronously;
//  - every later assignment, also of an equal value, reaches each subscriber synchronously on
//    the assigning thread *before* the stored value changes (reading the property inside the
//    subscriber still yields the old value);
//  - the owning object's "will change" subject fires before the subscribers;
//  - a subscription lasts exactly as long as its Cancellable handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace proctor {

// Holds one subscription; delivery stops when it is cancelled or destroyed.
class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
  Cancellable(Cancellable&& other) noexcept : m_cancel(std::exchange(other.m_cancel, nullptr)) {}
  Cancellable& operator=(Cancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      m_cancel = std::exchange(other.m_cancel, nullptr);
    }
    return *this;
  }
  Cancellable(const Cancellable&) = delete;
  Cancellable& operator=(const Cancellable&) = delete;
  ~Cancellable() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(m_cancel, nullptr)) {
      cancel();
    }
  }

 private:
  std::function<void()> m_cancel;
};

namespace detail {

// The subscriber list behind every subject. Subscribers may be added or cancelled from any
// thread, also from inside a delivery; a cancelled subscriber receives nothing more.
template <typename... Args>
class SubscriberList : public std::enable_shared_from_this<SubscriberList<Args...>> {
 public:
  using Callback = std::function<void(const Args&...)>;

  Cancellable add(Callback callback) {
    auto entry = std::make_shared<Entry>(std::move(callback));
    {
      MutexLock lock(m_mutex);
      m_entries.push_back(entry);
    }
    std::weak_ptr<SubscriberList> weakList = this->shared_from_this();
    std::weak_ptr<Entry> weakEntry = entry;
    return Cancellable([weakList, weakEntry] {
      if (auto entry = weakEntry.lock()) {
        entry->active.store(false);
      }
      if (auto list = weakList.lock()) {
        list->remove(weakEntry);
      }
    });
  }

  void notify(const Args&... args) const {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      MutexLock lock(m_mutex);
      snapshot = m_entries;
    }
    for (const auto& entry : snapshot) {
      if (entry->active.load()) {
        entry->callback(args...);
      }
    }
  }

 private:
  struct Entry {
    explicit Entry(Callback callback) : callback(std::move(callback)) {}
    Callback callback;
    std::atomic<bool> active{true};
  };

  void remove(const std::weak_ptr<Entry>& weakEntry) {
    auto entry = weakEntry.lock();
    MutexLock lock(m_mutex);
    std::erase_if(m_entries, [&](const auto& candidate) { return candidate == entry; });
  }

  mutable Mutex m_mutex;
  std::vector<std::shared_ptr<Entry>> m_entries GUARDED_BY(m_mutex);
};

}  // namespace detail

// Passes each sent value to the subscribers present at that moment; stores nothing.
template <typename... Args>
class PassthroughSubject {
 public:
  [[nodiscard]] Cancellable subscribe(std::function<void(const Args&...)> subscriber) {
    return m_subscribers->add(std::move(subscriber));
  }
  void send(const Args&... args) const { m_subscribers->notify(args...); }

 private:
  std::shared_ptr<detail::SubscriberList<Args...>> m_subscribers =
      std::make_shared<detail::SubscriberList<Args...>>();
};

// The object-level announcement a view observes: sent before any of an object's properties
// changes.
using ObjectWillChange = PassthroughSubject<>;

namespace detail {

// Where a published property keeps its value: a plain member read on the writing thread only,
// or an atomic any thread may read without a data race.
template <typename T>
class PlainSlot {
 public:
  explicit PlainSlot(T initial) : m_value(std::move(initial)) {}
  const T& load() const { return m_value; }
  void store(T value) { m_value = std::move(value); }

 private:
  T m_value;
};

template <typename T>
class AtomicSlot {
 public:
  static_assert(std::atomic<T>::is_always_lock_free);

  explicit AtomicSlot(T initial) : m_value(initial) {}
  T load() const { return m_value.load(std::memory_order_acquire); }
  void store(T value) { m_value.store(value, std::memory_order_release); }

 private:
  std::atomic<T> m_value;
};

template <typename T, typename Slot>
class PublishedProperty {
 public:
  explicit PublishedProperty(T initial = T{}, const ObjectWillChange* owner = nullptr)
      : m_slot(std::move(initial)), m_owner(owner) {}
  PublishedProperty(const PublishedProperty&) = delete;
  PublishedProperty& operator=(const PublishedProperty&) = delete;

  decltype(auto) get() const { return m_slot.load(); }

  [[nodiscard]] Cancellable subscribe(std::function<void(const T&)> subscriber) {
    subscriber(get());
    return m_subscribers->add(std::move(subscriber));
  }

  void set(T value) {
    if (m_owner != nullptr) {
      m_owner->send();
    }
    m_subscribers->notify(value);
    m_slot.store(std::move(value));
  }

 private:
  Slot m_slot;
  const ObjectWillChange* m_owner;
  std::shared_ptr<SubscriberList<T>> m_subscribers = std::make_shared<SubscriberList<T>>();
};

}  // namespace detail

// A published property. Reads and writes belong to one thread (the main thread in the agent);
// subscribing is safe from any thread.
template <typename T>
using Published = detail::PublishedProperty<T, detail::PlainSlot<T>>;

// A published property whose value any thread may read without a data race; writes still
// come from one thread at a time.
template <typename T>
using AtomicPublished = detail::PublishedProperty<T, detail::AtomicSlot<T>>;

}  // namespace proctor
