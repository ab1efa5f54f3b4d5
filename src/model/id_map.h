#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

// An insertion-ordered map from ids to values: the order of the items of a
// request is the order everything shows and stores them in.
template <typename V> using IdMap = QList<QPair<QString, V>>;

// findIn and putIn scan the list: fine for one look-up, quadratic in a loop
// over a peer's thousands of items. Such loops look ids up in an index.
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

// Id → position in `map`.
template <typename V> QHash<QString, qsizetype> indexIds(const IdMap<V> &map) {
  QHash<QString, qsizetype> index;
  index.reserve(map.size());
  for (qsizetype i = 0; i < map.size(); ++i)
    index.insert(map.at(i).first, i);
  return index;
}

// putIn with an index of `map` that it keeps up to date.
template <typename V> void putIn(IdMap<V> &map, QHash<QString, qsizetype> &index, const QString &id, V value) {
  const auto found = index.constFind(id);
  if (found != index.cend()) {
    map[*found].second = std::move(value);
    return;
  }
  index.insert(id, map.size());
  map.append({id, std::move(value)});
}
