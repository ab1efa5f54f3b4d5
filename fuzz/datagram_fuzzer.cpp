// Hands the fuzzer's bytes to the announcement reader as the listener does.
// Ignoring or refusing a datagram is a fine answer; a crash, a sanitizer
// report, an exception out of handleDatagram, a published device beyond the
// reader's own limits, or one that reads back differently once announced
// again is a finding.

#include "ssdp/ssdp_datagram.h"

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>

namespace {

constexpr qint64 kNowMs = 1'700'000'000'123;
const QString kLocalToken = QStringLiteral("local-token");
const QString kDuid = QStringLiteral("1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b");

void require(bool condition) {
  if (!condition)
    std::abort();
}

void checkRead(const Device &device) {
  require(device.token.size() <= ssdp::kMaxValueLength && device.name.size() <= ssdp::kMaxValueLength);
  require(device.ip.size() <= ssdp::kMaxAddresses);
  require(device.port >= 0 && device.port <= 65535);
  require(device.cacheControl && *device.cacheControl >= 0);
  require(!device.realIp);
  require(device.aliveDuration == kNowMs);
}

// The sender puts every value on one line; values the reader takes with a
// lone line break, or a cache control beyond an int, are not ours to send.
bool announceable(const Device &device) {
  const auto oneLine = [](const QString &text) {
    return !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'));
  };
  return oneLine(device.name) && oneLine(device.token) && device.cacheControl.value_or(0) <= INT_MAX;
}

void checkAnnouncedAgain(const Device &device) {
  const QByteArray again =
      buildDatagram(SsdpMessageType::alive, device, static_cast<int>(device.cacheControl.value_or(0)), kDuid);
  const SsdpAction heard = handleDatagram(again, kLocalToken, kNowMs);
  require(heard.kind == SsdpAction::Kind::publish && heard.device);
  const Device &back = *heard.device;
  require(back.token == device.token && back.name == device.name && back.ip == device.ip && back.port == device.port &&
          back.deviceType == device.deviceType && back.cacheControl == device.cacheControl);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

  // The parts on their own may throw; only what they hand back must hold.
  try {
    if (const std::optional<SsdpDatagram> datagram = parseDatagram(bytes)) {
      for (auto it = datagram->headers.cbegin(); it != datagram->headers.cend(); ++it)
        require(it.key() == it.key().toUpper() && !it.key().contains(QLatin1Char(':')));
      try {
        checkRead(deviceFromHeaders(*datagram, kNowMs));
      } catch (const std::exception &) {
      }
    }
  } catch (const std::exception &) {
  }

  const SsdpAction action = handleDatagram(bytes, kLocalToken, kNowMs);
  switch (action.kind) {
  case SsdpAction::Kind::publish:
    require(action.device.has_value() && action.device->token != kLocalToken);
    checkRead(*action.device);
    if (announceable(*action.device))
      checkAnnouncedAgain(*action.device);
    break;
  case SsdpAction::Kind::forget:
    require(action.device.has_value());
    checkRead(*action.device);
    break;
  case SsdpAction::Kind::ignore:
  case SsdpAction::Kind::invalid:
  case SsdpAction::Kind::answerSearch:
    require(!action.device.has_value());
    break;
  }
  return 0;
}
