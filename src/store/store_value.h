#pragma once

#include "model/device_type.h"
#include "model/file_type.h"
#include "model/info_dto.h"
#include "model/receive_record_dto.h"

#include <QList>
#include <QPair>
#include <QString>

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

struct StoreValue;

// Entries of a stored map, in their stored order.
using StoreMap = QList<QPair<StoreValue, StoreValue>>;

// One value as the record store keeps it: absent, a plain value, a map, or a
// record or enumeration written by a registered codec.
struct StoreValue {
  using Variant = std::variant<std::monostate, qint64, double, bool, QString, StoreMap, ReceiveRecordDto,
                               ReceiveFileDto, InfoDto, DeviceType, FileStatus, FileType>;

  Variant data;

  StoreValue() = default;
  explicit StoreValue(Variant value) : data(std::move(value)) {}

  bool isAbsent() const { return std::holds_alternative<std::monostate>(data); }
  template <class T> bool is() const { return std::holds_alternative<T>(data); }
  template <class T> const T &as() const { return std::get<T>(data); }

  // Any integer type is stored as qint64; plain `int` literals work.
  template <class T> static StoreValue of(T value) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, StoreValue>)
      return value;
    else if constexpr (std::is_same_v<std::remove_cvref_t<T>, bool>)
      return StoreValue(Variant(std::in_place_type<bool>, value));
    else if constexpr (std::is_integral_v<std::remove_cvref_t<T>>)
      return StoreValue(Variant(std::in_place_type<qint64>, static_cast<qint64>(value)));
    else if constexpr (std::is_floating_point_v<std::remove_cvref_t<T>>)
      return StoreValue(Variant(std::in_place_type<double>, static_cast<double>(value)));
    else if constexpr (std::is_convertible_v<T, QString> && !std::is_same_v<std::remove_cvref_t<T>, QString>)
      return StoreValue(Variant(std::in_place_type<QString>, QString(value)));
    else
      return StoreValue(Variant(std::move(value)));
  }
  static StoreValue absent() { return StoreValue(); }

  bool operator==(const StoreValue &) const = default;
};
