#pragma once

#include <QLocale>
#include <QString>

class LabHost;

// The history screen's pictures: "history" (records of today and of an
// earlier day: a picture, a text with a link, a file that is gone),
// "history-edit" (edit mode with a selection) and "history-delete" (the
// delete dialog). Returns the exit code.
bool isHistoryScene(const QString &scene);
int historyScene(LabHost &self, const QLocale &locale, const QString &scene, const QString &out);
