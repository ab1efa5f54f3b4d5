/*
 * Flattens receive records into header and entry rows, and carries out what the history screen
 * asks for on them. A new record list goes through buildRows, which sorts and flattens it, and
 * applyRows, which turns the difference into row signals and ends in reindex, so that ids lead to
 * the right rows. Selection and edit mode live in their own notifiers; the model mirrors the
 * selected ids and recomputes its summary flags when either changes. Until attach has run there
 * are no rows, so an action on an entry finds nothing and returns.
 */
#include "page/history_list_model.h"

#include "model/cross_file.h"
#include "page/desktop_file_actions.h"
#include "page/qml_instance.h"
#include "provider/edit_mode_notifier.h"
#include "provider/receive_file_notifier.h"
#include "provider/receive_selects_notifier.h"
#include "utils/display_format.h"
#include "utils/logger.h"
#include "utils/openable_link.h"
#include "view/dialog/dialog_requests.h"
#include "view/dialog/toast_host.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

namespace {

// The brand green links are drawn in.
constexpr auto kLinkColor = "#73D100";

QString kindOf(FileType type) {
  if (type == FileType::textPreview || type == FileType::textLink)
    return QStringLiteral("text");
  return QStringLiteral("file");
}

bool isTextEntry(const ReceiveFileDto &file) {
  return file.fileType == FileType::textPreview || file.fileType == FileType::textLink;
}

// A text entry without a preview yields its path field instead.
QString textOf(const ReceiveFileDto &file) {
  if (file.preview)
    return *file.preview;
  return file.path.value_or(QString());
}

// Escaping comes first, or the inserted <br> tags would be escaped too. "\r\n" is replaced before
// "\n", otherwise a stray "\r" would stay in front of the tag.
QString escaped(const QString &text) {
  return text.toHtmlEscaped()
      .replace(QStringLiteral("\r\n"), QStringLiteral("<br>"))
      .replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

// Looks at the disk on each call, so a file deleted since it was received counts as gone.
bool hasFile(const ReceiveFileDto &file) { return file.path && !file.path->isEmpty() && QFileInfo::exists(*file.path); }

} // namespace

QPointer<HistoryListModel> HistoryListModel::s_instance;

HistoryListModel::HistoryListModel(EditModeNotifier &editMode, DesktopFileActions &actions, ToastHost *toasts,
                                   DialogRequests *dialogs, QObject *parent)
    : QAbstractListModel(parent), m_editMode(editMode), m_actions(actions), m_toasts(toasts), m_dialogs(dialogs),
      m_now([] { return QDateTime::currentDateTime(); }) {
  // Connected here and not in attach, so that edit mode is followed even before there is a
  // history.
  connect(&m_editMode, &EditModeNotifier::changed, this, [this] {
    refreshSummary();
    Q_EMIT changed();
  });
}

HistoryListModel::~HistoryListModel() = default;

void HistoryListModel::attach(ReceiveFileNotifier &history) {
  // The first history stays for good; a second call does nothing.
  if (m_history)
    return;
  m_history = &history;
  m_selects = std::make_unique<ReceiveSelectsNotifier>(history, m_editMode);
  // Rows first, then the summary, then the signal: the summary compares against the entry count
  // that applyRows sets, and listeners read both.
  connect(m_history, &ReceiveFileNotifier::changed, this, [this](const QList<ReceiveRecordDto> &records) {
    applyRows(buildRows(records));
    refreshSummary();
    Q_EMIT changed();
  });
  connect(m_history, &ReceiveFileNotifier::loadedChanged, this, &HistoryListModel::changed);
  connect(m_selects.get(), &ReceiveSelectsNotifier::changed, this, &HistoryListModel::onSelectionChanged);
  // The same steps once by hand, for the records that were there before the connection.
  applyRows(buildRows(m_history->state()));
  refreshSummary();
  Q_EMIT changed();
}

// Takes effect at the next build; headers already made keep their text.
void HistoryListModel::setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

int HistoryListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant HistoryListModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size()))
    return {};
  const Row &row = m_rows[size_t(index.row())];
  switch (role) {
  case KindRole:
    return row.header ? QStringLiteral("header") : kindOf(row.file.fileType);
  case FileIdRole:
    return row.fileId;
  case Qt::DisplayRole:
  case TitleRole:
    return row.title;
  case LinkedTextRole:
    // Made when a delegate asks: only the rows on screen pay for the pattern.
    return !row.header && isTextEntry(row.file) ? linkify(row.title) : QString();
  case FileTypeRole:
    return row.header ? QString() : fileTypeName(row.file.fileType);
  case PathRole:
    return row.file.path.value_or(QString());
  case SizeTextRole:
    return row.header || isTextEntry(row.file) ? QString() : fileSize(row.file.size);
  case SelectedRole:
    // The mark comes from the mirrored selection, so onSelectionChanged must update that before it
    // signals.
    return !row.header && m_selection.contains(row.fileId);
  case PlayAnimRole:
    return !row.header && row.file.playAnim.value_or(false);
  case FirstInGroupRole:
    return row.firstInGroup;
  case LastInGroupRole:
    return row.lastInGroup;
  default:
    return {};
  }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const {
  return {{KindRole, "kind"},
          {FileIdRole, "fileId"},
          {TitleRole, "title"},
          {LinkedTextRole, "linkedText"},
          {FileTypeRole, "fileType"},
          {PathRole, "path"},
          {SizeTextRole, "sizeText"},
          {SelectedRole, "selected"},
          {PlayAnimRole, "playAnim"},
          {FirstInGroupRole, "firstInGroup"},
          {LastInGroupRole, "lastInGroup"}};
}

bool HistoryListModel::loaded() const { return m_history && m_history->isLoaded(); }

bool HistoryListModel::editMode() const { return m_editMode.state(); }

int HistoryListModel::selectedCount() const { return int(m_selection.size()); }

// Sorts pointers instead of copying whole records. They point into `records` and are used only
// during this call.
std::vector<HistoryListModel::Row> HistoryListModel::buildRows(const QList<ReceiveRecordDto> &records) const {
  std::vector<const ReceiveRecordDto *> order;
  order.reserve(size_t(records.size()));
  size_t entries = 0;
  for (const ReceiveRecordDto &record : records) {
    order.push_back(&record);
    entries += size_t(record.files.size());
  }
  // Stable, so records with the same end time keep the order they came in.
  std::stable_sort(order.begin(), order.end(),
                   [](const ReceiveRecordDto *a, const ReceiveRecordDto *b) { return a->endTime > b->endTime; });
  // Read once, so that all headers of a build are judged against the same moment.
  const QDateTime now = m_now();
  std::vector<Row> rows;
  rows.reserve(order.size() + entries);
  for (const ReceiveRecordDto *record : order) {
    Row header;
    header.recordId = record->id;
    header.header = true;
    // Records are ordered by their end but titled with their start.
    header.title = recordTime(QDateTime::fromMSecsSinceEpoch(record->startTime), now);
    rows.push_back(std::move(header));
    std::vector<const ReceiveFileDto *> files;
    files.reserve(size_t(record->files.size()));
    for (const auto &entry : record->files)
      files.push_back(&entry.second);
    std::stable_sort(files.begin(), files.end(),
                     [](const ReceiveFileDto *a, const ReceiveFileDto *b) { return a->time < b->time; });
    for (size_t i = 0; i < files.size(); ++i) {
      Row row;
      row.recordId = record->id;
      row.fileId = files[i]->id;
      row.file = *files[i];
      row.title = isTextEntry(row.file) ? textOf(row.file) : row.file.fileName;
      // A lone entry is both first and last in its group.
      row.firstInGroup = i == 0;
      row.lastInGroup = i + 1 == files.size();
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Compares by key, not by content, to find which rows come and go. Example: old A B C D, new A X
// C. The steps are: remove one row at 1 (B), insert one at 1 (X), remove one at 3 (D). A and C
// stay and are only checked for changed content.
void HistoryListModel::applyRows(std::vector<Row> rows) {
  const int countBefore = count();
  const auto keyOf = [](const Row &row) { return RowKey{row.recordId, row.fileId, row.header}; };
  std::vector<RowKey> oldKeys;
  oldKeys.reserve(m_rows.size());
  for (const Row &row : m_rows)
    oldKeys.push_back(keyOf(row));
  std::vector<RowKey> newKeys;
  newKeys.reserve(rows.size());
  for (const Row &row : rows)
    newKeys.push_back(keyOf(row));

  // The steps from the old rows to the new: runs of rows that go and runs
  // that come, at their position at that moment. Rows on both sides keep
  // their place (and their delegate). A reorder, or so many steps that
  // shifting the rows each time would cost more than building anew, resets.
  struct Step {
    bool insert;
    size_t at;
    size_t from; // insert: first new row
    size_t count;
  };
  std::vector<Step> steps;
  std::vector<bool> inserted(rows.size(), false);
  bool reset = false;
  // With equal keys there are no steps, and only the content is compared further down.
  if (oldKeys != newKeys) {
    const QSet<RowKey> oldSet(oldKeys.begin(), oldKeys.end());
    const QSet<RowKey> newSet(newKeys.begin(), newKeys.end());
    size_t old = 0;
    size_t at = 0;
    // `old` walks the old keys, `i` the new ones, and `at` is the position in the partly changed
    // list. Each step's position counts the steps before it, so they must be applied in this
    // order.
    for (size_t i = 0; i < newKeys.size() && !reset;) {
      size_t gone = old;
      while (gone < oldKeys.size() && !newSet.contains(oldKeys[gone]))
        ++gone;
      if (gone > old)
        steps.push_back({false, at, 0, gone - old});
      old = gone;
      // The same row is next on both sides: it stays, and all three positions advance.
      if (old < oldKeys.size() && oldKeys[old] == newKeys[i]) {
        ++old;
        ++at;
        ++i;
        continue;
      }
      // The key exists among the old rows but is not next in line, so the order differs and
      // inserts and removals alone cannot express it.
      if (oldSet.contains(newKeys[i])) {
        reset = true;
        break;
      }
      size_t end = i;
      while (end < newKeys.size() && !oldSet.contains(newKeys[end]))
        ++end;
      steps.push_back({true, at, i, end - i});
      // Marks the new rows, whose content is moved out of `rows` below and must not be compared
      // afterwards.
      std::fill(inserted.begin() + qsizetype(i), inserted.begin() + qsizetype(end), true);
      at += end - i;
      i = end;
    }
    // Old rows left behind the last new one go in a single run.
    if (!reset && old < oldKeys.size())
      steps.push_back({false, at, 0, oldKeys.size() - old});
    reset = reset || steps.size() > size_t(kMaxRowSteps);
  }

  if (reset) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
  } else {
    for (const Step &step : steps) {
      // Worked out anew for each step, since an insert or erase invalidates earlier iterators.
      const auto where = m_rows.begin() + qsizetype(step.at);
      if (step.insert) {
        beginInsertRows({}, int(step.at), int(step.at + step.count - 1));
        m_rows.insert(where, std::make_move_iterator(rows.begin() + qsizetype(step.from)),
                      std::make_move_iterator(rows.begin() + qsizetype(step.from + step.count)));
        endInsertRows();
      } else {
        beginRemoveRows({}, int(step.at), int(step.at + step.count - 1));
        m_rows.erase(where, where + qsizetype(step.count));
        endRemoveRows();
      }
    }
    // The rows that stayed: told when what they show changed.
    std::vector<int> changedRows;
    // After the steps m_rows and `rows` have the same keys in the same order, so i means the same
    // row in both.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (inserted[i])
        continue;
      Row &current = m_rows[i];
      if (current.title != rows[i].title || current.file != rows[i].file ||
          current.firstInGroup != rows[i].firstInGroup || current.lastInGroup != rows[i].lastInGroup) {
        current = std::move(rows[i]);
        changedRows.push_back(int(i));
      }
    }
    // An empty role list tells views that any role may have changed.
    emitChanged(changedRows, {});
  }
  // Needed after a reset as well as after steps, because the index holds row numbers and each
  // insert or removal shifts them.
  reindex();
  if (count() != countBefore)
    Q_EMIT countChanged();
}

// Example: rows 4, 2, 3 and 7 are sorted and told as 2 to 4 and 7 to 7.
void HistoryListModel::emitChanged(std::vector<int> rows, const QList<int> &roles) {
  // One signal per run of neighbouring rows.
  std::sort(rows.begin(), rows.end());
  for (size_t first = 0; first < rows.size();) {
    size_t last = first;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1)
      ++last;
    Q_EMIT dataChanged(index(rows[first]), index(rows[last]), roles);
    first = last + 1;
  }
}

void HistoryListModel::reindex() {
  m_rowsById.clear();
  m_rowsById.reserve(qsizetype(m_rows.size()));
  m_entryCount = 0;
  for (size_t i = 0; i < m_rows.size(); ++i) {
    // Headers have no file id and do not count as entries, so a lookup by id cannot end at a
    // header.
    if (m_rows[i].header)
      continue;
    ++m_entryCount;
    m_rowsById.insert(m_rows[i].fileId, int(i));
  }
}

// Example: a change from {a, b} to {b, c} flips a and c; b is left alone.
void HistoryListModel::onSelectionChanged(const QSet<QString> &selection) {
  // Only the rows whose mark flips are told.
  QSet<QString> flipped = selection - m_selection;
  flipped.unite(m_selection - selection);
  // Set before the signals, because views answer them by calling data, which reads m_selection.
  m_selection = selection;
  std::vector<int> rows;
  for (const QString &id : std::as_const(flipped)) {
    // Entries with the same key lie next to each other in a QMultiHash, so this collects all rows
    // of a repeated id.
    for (auto it = m_rowsById.constFind(id); it != m_rowsById.cend() && it.key() == id; ++it)
      rows.push_back(it.value());
  }
  emitChanged(std::move(rows), {SelectedRole});
  refreshSummary();
  Q_EMIT changed();
}

void HistoryListModel::refreshSummary() {
  // Before attach there is nothing to select, so all three flags are off.
  if (!m_selects) {
    m_allSelected = m_canCopy = m_canDelete = false;
    return;
  }
  const QList<ReceiveFileDto> selected = m_selects->getSelectFiles();
  m_canDelete = !selected.isEmpty();
  // One selected item that is not text is enough, since copySelectionTask leaves the texts out.
  m_canCopy = std::any_of(selected.begin(), selected.end(),
                          [](const ReceiveFileDto &file) { return !isTextItem(file.fileType); });
  m_allSelected = m_entryCount == selected.size();
}

// Null for an unknown id. The pointer leads into m_rows and is valid only until the rows change
// next, so code that runs later must copy the entry first.
const ReceiveFileDto *HistoryListModel::fileById(const QString &id) const {
  const auto found = m_rowsById.constFind(id);
  if (found == m_rowsById.cend())
    return nullptr;
  return &m_rows[size_t(found.value())].file;
}

// An empty function is dropped. The others wait for the next change from open to closed, even when
// the screen is closed already.
void HistoryListModel::whenClosed(std::function<void()> closed) {
  if (closed)
    m_closedWaiters.push_back(std::move(closed));
}

void HistoryListModel::setOpen(bool open) {
  // A repeated report is ignored, so waiters run once per closing.
  if (open == m_open)
    return;
  m_open = open;
  if (!open) {
    // The screen always opens again in normal mode.
    if (m_selects)
      m_selects->rest();
    else
      m_editMode.set(false);
    std::vector<std::function<void()>> waiters;
    // Swapped out before the calls: a waiter may register another one, which then waits for the
    // next closing instead of changing the vector being walked.
    waiters.swap(m_closedWaiters);
    for (const auto &closed : waiters)
      closed();
  }
  Q_EMIT isOpenChanged();
}

// What a click does depends on the mode: in edit mode it only flips the mark; otherwise a text is
// copied and a file is opened, or a toast says that it is gone.
void HistoryListModel::activate(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (!file || !m_selects)
    return;
  if (m_editMode.state()) {
    m_selects->selectOrUnSelect(*file);
    return;
  }
  if (isTextEntry(*file)) {
    m_actions.copyText(textOf(*file));
    if (m_toasts)
      m_toasts->show(qtTrId("copy_success"), QStringLiteral("success"));
    return;
  }
  if (hasFile(*file))
    m_actions.openFile(*file->path);
  else if (m_toasts)
    m_toasts->show(qtTrId("file_has_been_deleted"), QStringLiteral("error"));
}

void HistoryListModel::openLink(const QString &url) {
  // In edit mode links do not open.
  if (m_editMode.state())
    return;
  // The text came from a peer: only what linkify shows as a link opens.
  const std::optional<QUrl> link = openableLink(url);
  if (!link) {
    logger.warning(QStringLiteral("Not opening a received address that is not a web page or a mail address"));
    return;
  }
  m_actions.openUrl(*link);
}

void HistoryListModel::copy(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (!file)
    return;
  if (isTextEntry(*file))
    m_actions.copyText(textOf(*file));
  else if (file->path && !file->path->isEmpty())
    m_actions.copyFiles({*file->path});
}

void HistoryListModel::openInFolder(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (!file)
    return;
  if (hasFile(*file))
    m_actions.showInFolder(*file->path);
  else if (m_toasts)
    m_toasts->show(qtTrId("file_has_been_deleted"), QStringLiteral("error"));
}

void HistoryListModel::multiselect(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (!file || !m_selects)
    return;
  m_editMode.set(true);
  m_selects->selectFiles({*file});
}

void HistoryListModel::remove(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (!file || !m_history)
    return;
  // The entry is copied into the timer's function, since the rows may change during the delay.
  // With `this` as context, the call is dropped if the model is destroyed first.
  QTimer::singleShot(kRemoveDelayMs, this, [this, entry = *file] { m_history->removeFiles({entry}); });
}

void HistoryListModel::toggle(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (file && m_selects)
    m_selects->selectOrUnSelect(*file);
}

// Ids without a row are skipped, so a drag over rows that have just gone does no harm.
void HistoryListModel::selectDragged(const QStringList &ids) {
  if (!m_selects)
    return;
  QList<ReceiveFileDto> files;
  for (const QString &id : ids) {
    if (const ReceiveFileDto *file = fileById(id))
      files.append(*file);
  }
  if (!files.isEmpty())
    m_selects->selectFiles(files);
  // Edit mode is entered only when something is selected in the end.
  if (!m_selects->state().isEmpty())
    m_editMode.set(true);
}

void HistoryListModel::toggleSelectAll() {
  if (!m_selects)
    return;
  if (m_selects->isSelectAll())
    m_selects->clearSelect();
  else
    m_selects->selectAll();
}

void HistoryListModel::finish() {
  // Before attach there is no selection to end, so only the mode is switched off.
  if (m_selects)
    m_selects->rest();
  else
    m_editMode.set(false);
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void HistoryListModel::copySelection() { copySelectionTask(); }

// Copies the selected files' paths to the clipboard. If texts are among them, it first asks
// whether to go on without them, and without a dialog host it stops there.
QCoro::Task<> HistoryListModel::copySelectionTask() {
  if (!m_selects)
    co_return;
  // The model may be destroyed while the dialog is open; this pointer then reads null.
  QPointer<HistoryListModel> self(this);
  // Taken before the dialog, so the files copied are those selected when the user asked, whatever
  // changes meanwhile.
  const QList<ReceiveFileDto> selected = m_selects->getSelectFiles();
  const bool withTexts = std::any_of(selected.begin(), selected.end(),
                                     [](const ReceiveFileDto &file) { return isTextItem(file.fileType); });
  if (withTexts) {
    if (!m_dialogs)
      co_return;
    // Named, not a temporary in the await: GCC destroys such temporaries twice.
    AlertOptions options;
    options.title = qtTrId("text_will_not_be_copied");
    options.ok = qtTrId("go_on");
    const AlertAnswer answer = co_await m_dialogs->showAlertDialog(std::move(options));
    // `self` is checked before any member is touched again. Anything but a clear yes ends the
    // copy.
    if (!self || answer.confirmed != true)
      co_return;
  }
  QStringList paths;
  for (const ReceiveFileDto &file : selected) {
    if (!isTextItem(file.fileType) && file.path && !file.path->isEmpty())
      paths.append(*file.path);
  }
  // With only texts selected, or no usable path, the clipboard keeps what it has and no success is
  // shown.
  if (paths.isEmpty())
    co_return;
  m_actions.copyFiles(paths);
  if (m_toasts)
    m_toasts->show(qtTrId("copy_success"), QStringLiteral("success"));
}

// Removes at once, without the delay that remove() has.
void HistoryListModel::deleteSelection() {
  if (m_history && m_selects)
    m_history->removeFiles(m_selects->getSelectFiles());
}

void HistoryListModel::animationComplete(const QString &id) {
  const ReceiveFileDto *file = fileById(id);
  if (file && m_history)
    m_history->animationComplete(*file);
}

// Walks the matches and escapes the text between them; `from` marks the end of what has been
// written. For "a < LINK b" it writes "a &lt; ", then the anchor, then " b". A skipped match
// leaves `from` where it was, so it comes out as plain text with the next piece.
QString HistoryListModel::linkify(const QString &text) {
  QString html;
  qsizetype from = 0;
  // Matches the raw text: after escaping, an "&" in an address would already read "&amp;".
  QRegularExpressionMatchIterator matches = linkRegExp().globalMatch(text);
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    // A match of another scheme (file://, ftp://) stays text: the sender
    // chose it, and opening it could reach this computer's own files.
    if (!isOpenableLink(match.captured()))
      continue;
    html += escaped(text.mid(from, match.capturedStart() - from));
    // Escaped because it goes into an attribute as well: a quote in it would otherwise end the
    // href.
    const QString link = match.captured().toHtmlEscaped();
    // Both values go into one arg call, which replaces in a single pass. With chained calls, a
    // "%2" inside the address would itself be taken for a place marker.
    html += QStringLiteral("<a href=\"%1\" style=\"color:%2;text-decoration:none\">%1</a>")
                .arg(link, QString::fromLatin1(kLinkColor));
    from = match.capturedEnd();
  }
  // The rest behind the last link, or the whole text when there was none.
  html += escaped(text.mid(from));
  return html;
}

// Held in a QPointer, so the model is not owned here and the pointer reads null once the model is
// destroyed.
void HistoryListModel::setInstance(HistoryListModel *instance) { s_instance = instance; }

HistoryListModel *HistoryListModel::create(QQmlEngine *, QJSEngine *jsEngine) {
  return qmlInstance(s_instance, jsEngine);
}
