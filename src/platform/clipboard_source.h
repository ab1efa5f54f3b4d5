#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

// The system clipboard as the paste flow reads it. The desktop program
// implements it with the window system's clipboard; tests fill a fake one.
class ClipboardSource {
public:
  virtual ~ClipboardSource() = default;

  // Local files on the clipboard (a file manager's copy), in their order;
  // empty when there are none.
  virtual QCoro::Task<QStringList> filePaths() = 0;
  // The clipboard's text; empty when there is none.
  virtual QCoro::Task<QString> text() = 0;
  // The clipboard's picture as encoded image bytes; empty when there is none.
  virtual QCoro::Task<QByteArray> picture() = 0;
  // Whether the clipboard holds files or a picture right now (the send
  // page's paste sends those and types anything else).
  virtual bool hasFilesOrPicture() = 0;
};
