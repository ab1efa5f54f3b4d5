#pragma once

#include "net/client_error.h"
#include "net/client_response.h"

#include <coroutine>
#include <memory>
#include <optional>

// The result of one request, shared by the request machinery and the
// coroutine waiting for it, so that either side may finish first. The waiter
// is resumed from the event loop, never from inside the handler that
// produced the result.
class HttpClientOutcome final {
public:
  // co_await Awaiter(outcome) yields the response or throws the ClientError.
  // It holds the outcome by shared pointer, so a copy made by the compiler
  // still waits on the same outcome.
  class Awaiter final {
  public:
    explicit Awaiter(std::shared_ptr<HttpClientOutcome> outcome) : m_outcome(std::move(outcome)) {}
    bool await_ready() const noexcept { return m_outcome->m_done; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_outcome->m_waiter = waiter; }
    ClientResponse await_resume() const;

  private:
    std::shared_ptr<HttpClientOutcome> m_outcome;
  };

  HttpClientOutcome() = default;
  HttpClientOutcome(const HttpClientOutcome &) = delete;
  HttpClientOutcome &operator=(const HttpClientOutcome &) = delete;

  void succeed(ClientResponse response);
  void fail(ClientError error);
  bool isDone() const { return m_done; }

private:
  void finish();

  std::optional<ClientResponse> m_response;
  std::optional<ClientError> m_error;
  std::coroutine_handle<> m_waiter;
  bool m_done = false;
};
