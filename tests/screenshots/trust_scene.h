#pragma once

#include <QLocale>
#include <QString>

class Lab;

// The pictures of "Who can send to me": "receive-setting" (the panel with
// one known device) and "ask" (the question about an offer from a device
// that could not be verified: seven files, so two are only counted, and a
// text). Returns the exit code.
bool isTrustScene(const QString &scene);
int trustScene(Lab &lab, const QLocale &locale, const QString &scene, const QString &out);
