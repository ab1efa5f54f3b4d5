#pragma once

#include <QString>
#include <QStringList>

// The font families every text style asks for, in order. A family list is
// searched character by character, so whichever family stands first draws
// every character it has. The CJK faces have Latin letters and marks too,
// drawn full width (‘ ’), so in English a Latin face stands first and the
// CJK faces only draw what it lacks (a Chinese device name); in Chinese the
// CJK faces stand first. Only families in `installed` are named; with none
// of them installed, the whole preference list is.
QStringList textFamilies(const QString &language, const QStringList &installed);
