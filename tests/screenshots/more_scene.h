#pragma once

#include <QLocale>
#include <QString>

class LabHost;

// The pictures of the home screen's overlays: "more" (the more menu),
// "how-send" (the how-to-send dialog), "tips" (the find tips) and "update"
// (the update notice after "Check updates"), and "ports-taken" (the dialog of
// a server that cannot start), and "share-log" (the menu of a build without
// a feedback address), and "address" (the find tips with an address typed
// into their field). Returns the exit code.
bool isMoreScene(const QString &scene);
int moreScene(LabHost &self, const QLocale &locale, const QString &scene, const QString &out);
