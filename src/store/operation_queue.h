#pragma once

#include <QObject>

#include <coroutine>
#include <deque>
#include <utility>

// Runs the steps of one store one after another in the order they were
// started. `co_await queue.enter()` gives a Turn; the next step starts when
// the Turn is dropped. Waiting steps resume from the event loop, never inside
// the step that ends, and never once the queue is gone.
class OperationQueue final {
public:
  class Turn final {
  public:
    Turn() = default;
    explicit Turn(OperationQueue *queue) : m_queue(queue) {}
    Turn(Turn &&other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)) {}
    Turn &operator=(Turn &&other) noexcept {
      if (this != &other) {
        end();
        m_queue = std::exchange(other.m_queue, nullptr);
      }
      return *this;
    }
    ~Turn() { end(); }
    void end() {
      if (auto *queue = std::exchange(m_queue, nullptr))
        queue->leave();
    }
    // Forgets a queue that is gone, so nothing is told of the end.
    void abandon() { m_queue = nullptr; }

  private:
    OperationQueue *m_queue = nullptr;
  };

  class Awaiter final {
  public:
    explicit Awaiter(OperationQueue &queue) : m_queue(queue) {}
    bool await_ready() noexcept {
      if (m_queue.m_busy)
        return false;
      m_queue.m_busy = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> waiter) { m_queue.m_waiting.push_back(waiter); }
    Turn await_resume() noexcept { return Turn(&m_queue); }

  private:
    OperationQueue &m_queue;
  };

  OperationQueue() = default;
  OperationQueue(const OperationQueue &) = delete;
  OperationQueue &operator=(const OperationQueue &) = delete;

  [[nodiscard]] Awaiter enter() { return Awaiter(*this); }
  bool isBusy() const { return m_busy; }

private:
  void leave();

  bool m_busy = false;
  std::deque<std::coroutine_handle<>> m_waiting;
  QObject m_context; // queued resumes die with it
};
