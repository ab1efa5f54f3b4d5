#pragma once

#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

// A value that arrives once, awaited by one coroutine. Copies share the same
// completion. The waiter is resumed on a later turn of the event loop, never
// inside complete() or close(), so the completing code runs to its end first
// and a second completion before the resume changes nothing.
template <typename T> class OneShot final {
public:
  OneShot() : m_state(std::make_shared<State>()) {}

  bool isDone() const { return m_state->done; }

  // Delivers the value; returns false (and ignores it) once done.
  bool complete(T value) {
    if (m_state->done)
      return false;
    m_state->value.emplace(std::move(value));
    finish();
    return true;
  }

  // Ends without a value; the waiter gets none.
  void close() {
    if (!m_state->done)
      finish();
  }

  // Awaitable yielding the value, or none when closed without one.
  auto wait() const { return Awaiter(m_state); }

  friend bool operator==(const OneShot &a, const OneShot &b) { return a.m_state == b.m_state; }

private:
  struct State {
    std::optional<T> value;
    bool done = false;
    std::coroutine_handle<> waiter;
  };

  class Awaiter {
  public:
    explicit Awaiter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Awaiter(Awaiter &&other) noexcept
        : m_state(std::move(other.m_state)), m_handle(std::exchange(other.m_handle, {})) {}
    Awaiter(const Awaiter &) = delete;
    Awaiter &operator=(const Awaiter &) = delete;
    Awaiter &operator=(Awaiter &&) = delete;
    // A coroutine destroyed while it waits must never be resumed.
    ~Awaiter() {
      if (m_handle && m_state && m_state->waiter == m_handle)
        m_state->waiter = {};
    }

    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept {
      m_handle = handle;
      m_state->waiter = handle;
    }
    std::optional<T> await_resume() const { return m_state->value; }

  private:
    std::shared_ptr<State> m_state;
    std::coroutine_handle<> m_handle;
  };

  void finish() {
    m_state->done = true;
    if (!m_state->waiter)
      return;
    std::weak_ptr<State> weak = m_state;
    QTimer::singleShot(0, [weak] {
      // Gone or cleared: the waiting coroutine was destroyed meanwhile.
      if (const std::shared_ptr<State> state = weak.lock()) {
        if (std::coroutine_handle<> waiter = std::exchange(state->waiter, {}))
          waiter.resume();
      }
    });
  }

  std::shared_ptr<State> m_state;
};
