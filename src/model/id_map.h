#pragma once

#include <QList>
#include <QPair>
#include <QString>

// An insertion-ordered map from ids to values: the order of the items of a
// request is the order everything shows and stores them in.
template <typename V> using IdMap = QList<QPair<QString, V>>;

template <typename V> const V *findIn(const IdMap<V> &map, const QString &id) {
  for (const auto &entry : map) {
    if (entry.first == id)
      return &entry.second;
  }
  return nullptr;
}

// Replaces the value of `id`, or appends it when absent.
template <typename V> void putIn(IdMap<V> &map, const QString &id, V value) {
  for (auto &entry : map) {
    if (entry.first == id) {
      entry.second = std::move(value);
      return;
    }
  }
  map.append({id, std::move(value)});
}
