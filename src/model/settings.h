#pragma once

#include <QString>

#include <optional>

// Where received files go; fixed defaults, nothing is stored.
struct Settings {
  // None: getDestinationDir decides.
  std::optional<QString> destination;
  // Only platforms with a photo gallery consult it.
  bool saveToGallery = true;

  bool operator==(const Settings &) const = default;
  QString toString() const;
};
