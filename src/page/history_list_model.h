#pragma once

#include "model/receive_record_dto.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

class DesktopFileActions;
class DialogRequests;
class EditModeNotifier;
class QJSEngine;
class QQmlEngine;
class ReceiveFileNotifier;
class ReceiveSelectsNotifier;
class ToastHost;

// The receive history as the history screen draws it: one flat list with,
// for every record (newest end first), a header row and then its entries
// (oldest first). History changes arrive as row inserts, removes and data
// changes; a selection change touches only the rows whose mark changed, so
// the entries' delegates keep their state.
class HistoryListModel final : public QAbstractListModel {
  Q_OBJECT
  QML_NAMED_ELEMENT(History)
  QML_SINGLETON
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool editMode READ editMode NOTIFY changed)
  Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
  Q_PROPERTY(bool allSelected READ allSelected NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)
  Q_PROPERTY(bool canDelete READ canDelete NOTIFY changed)
  Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    FileIdRole,
    TitleRole,
    LinkedTextRole,
    FileTypeRole,
    PathRole,
    SizeTextRole,
    SelectedRole,
    PlayAnimRole,
    FirstInGroupRole,
    LastInGroupRole,
  };

  // The bubble menu's "Delete" waits this long, so that the menu's fade-out plays first.
  static constexpr int kRemoveDelayMs = 200;
  // Beyond this many runs of rows coming or going, a change resets the list
  // (each run shifts the rows behind it).
  static constexpr int kMaxRowSteps = 64;

  HistoryListModel(EditModeNotifier &editMode, DesktopFileActions &actions, ToastHost *toasts, DialogRequests *dialogs,
                   QObject *parent = nullptr);
  ~HistoryListModel() override;

  // Follows the history from now on (it exists once the record store is open).
  void attach(ReceiveFileNotifier &history);
  // The moment "today" is judged against for the headers; tests fix it.
  void setClock(std::function<QDateTime()> now);

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(m_rows.size()); }
  bool empty() const { return m_entryCount == 0; }
  bool loaded() const;
  bool editMode() const;
  int selectedCount() const;
  bool allSelected() const { return m_allSelected; }
  bool canCopy() const { return m_canCopy; }
  bool canDelete() const { return m_canDelete; }
  bool isOpen() const { return m_open; }

  // Runs `closed` once the screen reports that it has closed.
  void whenClosed(std::function<void()> closed);

  Q_INVOKABLE void setOpen(bool open);
  Q_INVOKABLE void activate(const QString &id);
  // Hands the address to the opener only when openableLink allows it.
  Q_INVOKABLE void openLink(const QString &url);
  Q_INVOKABLE void copy(const QString &id);
  Q_INVOKABLE void openInFolder(const QString &id);
  Q_INVOKABLE void multiselect(const QString &id);
  Q_INVOKABLE void remove(const QString &id);
  Q_INVOKABLE void toggle(const QString &id);
  Q_INVOKABLE void selectDragged(const QStringList &ids);
  Q_INVOKABLE void toggleSelectAll();
  Q_INVOKABLE void finish();
  Q_INVOKABLE void copySelection();
  Q_INVOKABLE void deleteSelection();
  Q_INVOKABLE void animationComplete(const QString &id);

  // Plain text as rich text with its links marked (HTML-escaped, line breaks
  // as <br>). Only what the link pattern finds and openableLink allows is a
  // link; a file:// or ftp:// match stays text.
  static QString linkify(const QString &text);

  static void setInstance(HistoryListModel *instance);
  static HistoryListModel *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

Q_SIGNALS:
  void countChanged();
  void changed();
  void isOpenChanged();
  // The history screen must open (unless it is open already).
  void showRequested();

private:
  struct Row {
    // Identifies the row across rebuilds: the record's id, and the entry's.
    QString recordId;
    QString fileId;
    bool header = false;
    QString title;
    ReceiveFileDto file;
    bool firstInGroup = false;
    bool lastInGroup = false;
  };

  struct RowKey {
    QString recordId;
    QString fileId;
    bool header = false;
    bool operator==(const RowKey &) const = default;
    friend size_t qHash(const RowKey &key, size_t seed = 0) {
      return qHashMulti(seed, key.recordId, key.fileId, key.header);
    }
  };

  std::vector<Row> buildRows(const QList<ReceiveRecordDto> &records) const;
  void applyRows(std::vector<Row> rows);
  void reindex();
  void emitChanged(std::vector<int> rows, const QList<int> &roles);
  void onSelectionChanged(const QSet<QString> &selection);
  void refreshSummary();
  const ReceiveFileDto *fileById(const QString &id) const;
  QCoro::Task<> copySelectionTask();

  EditModeNotifier &m_editMode;
  DesktopFileActions &m_actions;
  QPointer<ToastHost> m_toasts;
  QPointer<DialogRequests> m_dialogs;
  ReceiveFileNotifier *m_history = nullptr;
  std::unique_ptr<ReceiveSelectsNotifier> m_selects;
  std::function<QDateTime()> m_now;
  std::vector<Row> m_rows;
  // File id → its rows (ids may repeat across records).
  QMultiHash<QString, int> m_rowsById;
  QSet<QString> m_selection;
  int m_entryCount = 0;
  bool m_allSelected = false;
  bool m_canCopy = false;
  bool m_canDelete = false;
  bool m_open = false;
  std::vector<std::function<void()>> m_closedWaiters;
  static QPointer<HistoryListModel> s_instance;
};

// Qt 6.4 builds a QML singleton with its default constructor when it has
// one, ignoring create(): there must be none, or QML gets an empty copy.
static_assert(!std::is_default_constructible_v<HistoryListModel>);
