#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <optional>
#include <stdexcept>

// Runs the event loop until the task finishes and gives back its value (or
// rethrows its failure). Fails after `timeoutMs` so a hung test says so.
template <typename T> T runTask(QCoro::Task<T> task, int timeoutMs = 20000) {
  QEventLoop loop;
  std::optional<T> value;
  std::exception_ptr failure;
  bool done = false;
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = wrapper();
  if (!done) {
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    loop.exec();
  }
  if (failure)
    std::rethrow_exception(failure);
  if (!done)
    throw std::runtime_error("task did not finish in time");
  return std::move(*value);
}

inline void runTask(QCoro::Task<> task, int timeoutMs = 20000) {
  auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
    co_await std::move(inner);
    co_return true;
  };
  runTask(wrapped(std::move(task)), timeoutMs);
}
