#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

// Runs `work` on a pool thread and gives its result (or its exception) as a
// future that a coroutine on the event loop can await. `work` must own
// everything it touches. Keep the future in a variable and await that: GCC 12
// destroys the captures of a lambda temporary inside a co_await expression
// twice.
template <typename Work> QFuture<std::invoke_result_t<Work>> runOffLoop(Work work) {
  using Result = std::invoke_result_t<Work>;
  auto promise = std::make_shared<QPromise<Result>>();
  QFuture<Result> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<Result>)
        work();
      else
        promise->addResult(work());
    } catch (...) {
      promise->setException(std::current_exception());
    }
    promise->finish();
  });
  return future;
}
