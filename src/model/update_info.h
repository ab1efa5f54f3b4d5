#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The update manifest as published: every field may be missing.
struct UpdateInfo {
  std::optional<QString> version;
  std::optional<QString> changelog;
  std::optional<QString> downloadUrl;
  // Kept as read; it changes nothing here.
  std::optional<bool> isForce;

  // Reads the manifest's text; JsonFormatError when it is not a JSON object
  // or a known key holds a value of the wrong type (null counts as missing).
  static UpdateInfo fromJson(const QByteArray &text);

  bool operator==(const UpdateInfo &) const = default;
};
