/*
 * Checks which of two languages, English or Chinese, a locale or a list of preferences leads to,
 * which font families follow from it, and which texts the program then shows. A test function with
 * a matching _data function runs once per row of that table. The text tests install translators
 * for a row's locale, look a key up through text() and compare the exact result; cleanup() then
 * deletes the translators, so that no row sees those of the row before. The tab-separated table
 * parsed by readTable() is the reference both for the set of keys and for the compiled
 * translations.
 */
#include "l10n/font_choice.h"
#include "l10n/locale_choice.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QSet>
#include <QTest>
#include <QTranslator>

using namespace Qt::Literals::StringLiterals;

namespace {

// The real tables, compiled into this test, and a pair whose Chinese half holds only "receiving".
constexpr auto kTablesFolder = ":/i18n";
constexpr auto kPartialTablesFolder = ":/i18n_partial";
// The plain table the .ts files are generated from.
constexpr auto kTextTable = ":/l10n/texts.tsv";

// One row of the plain table without its key, with the escapes in both cells already resolved.
struct Text {
  QString english;
  QString chinese;
};

QString unescape(const QString &cell) {
  QString out;
  for (qsizetype i = 0; i < cell.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is. Without the size
    // check the read of the following character would run past the end of the string.
    if (cell.at(i) != u'\\' || i + 1 == cell.size()) {
      out.append(cell.at(i));
      continue;
    }
    // Advancing the index here consumes the escaped character, so the loop does not look at it
    // again. Two backslashes followed by n therefore give a backslash and an n, not a backslash
    // and a line break.
    const QChar next = cell.at(++i);
    out.append(next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next);
  }
  return out;
}

// Reads the plain table into a map from key to texts. The map keeps its keys sorted, which
// tableHoldsEveryKey() relies on, and a key that occurs twice keeps its last row. If the resource
// cannot be opened the map is empty, so callers have to treat an empty map as a failure.
QMap<QString, Text> readTable() {
  QFile file(QString::fromLatin1(kTextTable));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  QMap<QString, Text> table;
  // Skipping empty parts drops blank lines and the empty piece after a final line break.
  const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  // The first line holds no texts and is left out; on an empty list mid(1) simply gives an empty
  // list.
  for (const QString &line : lines.mid(1)) {
    // The split comes before unescape(), so a tab inside a text, written as \t, cannot be taken
    // for a column border. Empty cells are kept here, so a row with an empty text still has three.
    const QStringList cells = line.split(u'\t');
    // A row with any other number of cells is dropped without a message; its key is then absent
    // from the map, which tableHoldsEveryKey() reports as a difference.
    if (cells.size() == 3)
      table.insert(cells.at(0), {unescape(cells.at(1)), unescape(cells.at(2))});
  }
  return table;
}

// Deletes the translators found below the application object. They are reached by parentage, so
// one without the application among its ancestors would stay alive and installed.
void removeTranslators() {
  // A translator leaves the application's list when it is destroyed.
  const QList<QTranslator *> translators = QCoreApplication::instance()->findChildren<QTranslator *>();
  // findChildren() returned a list of its own, so deleting a child, which also takes it out of its
  // parent, does not disturb this loop.
  for (QTranslator *translator : translators)
    delete translator;
}

// Looks up a key in the installed translators and fills in the arguments. A key that no translator
// knows comes back as the key itself, so a missing text fails the comparison with its name
// visible. Each arg() call replaces the lowest-numbered place marker left, so the order of args
// decides which value goes where. With 3 as its argument, "selected_count_arg" becomes "3
// selected" in English.
QString text(const QString &key, const QVariantList &args = {}) {
  QString result = qtTrId(key.toUtf8().constData());
  for (const QVariant &arg : args)
    result = arg.typeId() == QMetaType::Int ? result.arg(arg.toInt()) : result.arg(arg.toString());
  return result;
}

} // namespace

// Qt Test finds the private slots by name: a _data function has to carry its test's name plus that
// suffix, and each QFETCH has to match a column in name and type. A mismatch is noticed only when
// the test runs.
class TestLocale : public QObject {
  Q_OBJECT
private Q_SLOTS:
  // Qt Test calls this after every row, also after a failed one. Many rows alternate between an
  // English and a Chinese locale, and translators left over from a Chinese row could answer the
  // lookup of the English row that follows.
  void cleanup() { removeTranslators(); }

  // Only two answers occur: Chinese for a Chinese locale of any region or script listed here, and
  // English for the rest. The names go through QLocale first, so the rows also cover how Qt reads
  // them.
  void languageOfLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("language");
    QTest::newRow("German") << "de_DE"
                            << "en";
    QTest::newRow("US English") << "en_US"
                                << "en";
    QTest::newRow("British English") << "en_GB"
                                     << "en";
    QTest::newRow("C") << "C"
                       << "en";
    QTest::newRow("Japanese") << "ja_JP"
                              << "en";
    QTest::newRow("Hebrew under its withdrawn code") << "iw_IL"
                                                     << "en";
    QTest::newRow("Chinese alone") << "zh"
                                   << "zh";
    QTest::newRow("mainland") << "zh_CN"
                              << "zh";
    QTest::newRow("Taiwan") << "zh_TW"
                            << "zh";
    QTest::newRow("Hong Kong") << "zh_HK"
                               << "zh";
    QTest::newRow("traditional script, Hong Kong") << "zh_Hant_HK"
                                                   << "zh";
    QTest::newRow("simplified script, Singapore") << "zh_Hans_SG"
                                                  << "zh";
    // QLocale takes a hyphen as well as an underscore between language and region.
    QTest::newRow("hyphenated") << "zh-TW"
                                << "zh";
  }
  void languageOfLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, language);
    // The QLocale argument selects this overload of chooseLanguage(); languageOfPreferences()
    // tests the one that takes a list of names.
    QCOMPARE(chooseLanguage(QLocale(locale)), language);
  }

  // The list is in order of preference, and the first entry with a supported language decides. For
  // de-DE, en-US, zh-CN the German entry is passed over and en-US gives "en", although Chinese
  // also stands in the list. If no entry matches, or the list is empty, the answer is English.
  void languageOfPreferences_data() {
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("language");
    QTest::newRow("none") << QStringList{} << "en";
    QTest::newRow("only unsupported") << QStringList{"de-DE", "fr-FR", "C"} << "en";
    QTest::newRow("unsupported, then Chinese") << QStringList{"de-DE", "zh-TW"} << "zh";
    QTest::newRow("English before Chinese") << QStringList{"de-DE", "en-US", "zh-CN"} << "en";
    QTest::newRow("Chinese before English") << QStringList{"zh-Hant-HK", "en"} << "zh";
    // These names arrive as plain strings, so an encoding suffix, either separator and any mix of
    // case have to be accepted.
    QTest::newRow("POSIX name with encoding") << QStringList{"zh_CN.UTF-8"} << "zh";
    QTest::newRow("lower-case region") << QStringList{"zh-cn"} << "zh";
    QTest::newRow("upper-case language") << QStringList{"ZH_tw"} << "zh";
    // An entry without a language part must not end the search: were the empty name taken as
    // English, the "zh" behind it would never be reached.
    QTest::newRow("empty and junk names skipped") << QStringList{"", "_", "@euro", "zh"} << "zh";
    // The whole language code has to match. A test for the prefix "zh" alone would take "zha" for
    // Chinese and return "zh" here.
    QTest::newRow("a name starting like Chinese") << QStringList{"zha", "en"} << "en";
  }
  void languageOfPreferences() {
    QFETCH(QStringList, preferred);
    QFETCH(QString, language);
    QCOMPARE(chooseLanguage(preferred), language);
  }

  // In English a Latin face stands first, so the CJK faces never draw a
  // Latin mark (their ‘ is full width); in Chinese the CJK faces do.
  void fontFamiliesFollowLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("families");
    // The order within these lists differs from the expected results, so a function that merely
    // returned the installed list would fail.
    const QStringList debian{"DejaVu Sans", "Noto Sans CJK SC", "Noto Sans CJK TC", "Nimbus Sans"};
    const QStringList windows{"Microsoft YaHei", "Segoe UI", "Arial"};
    // "Noto Sans CJK TC" is installed but not expected, so the result holds the families the
    // function itself prefers, not everything that is installed.
    QTest::newRow("English on Debian") << "en" << debian
                                       << QStringList{"DejaVu Sans", "Nimbus Sans", "Noto Sans CJK SC"};
    QTest::newRow("Chinese on Debian") << "zh" << debian
                                       << QStringList{"Noto Sans CJK SC", "DejaVu Sans", "Nimbus Sans"};
    // The CJK face comes first in the installed list yet last in the result: the language sets the
    // order, not the position among the installed fonts.
    QTest::newRow("English on Windows") << "en" << windows << QStringList{"Segoe UI", "Arial", "Microsoft YaHei"};
    QTest::newRow("Chinese on Windows") << "zh" << windows << QStringList{"Microsoft YaHei", "Segoe UI", "Arial"};
    // Installed names are matched without regard to case, and the result carries the function's
    // own spelling, not the installed one.
    QTest::newRow("names in another case")
        << "en" << QStringList{"dejavu sans", "noto sans cjk sc"} << QStringList{"DejaVu Sans", "Noto Sans CJK SC"};
  }
  void fontFamiliesFollowLanguage() {
    QFETCH(QString, language);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, families);
    QCOMPARE(textFamilies(language, installed), families);
  }

  // With no installed font to match, the result still has to name families. Both lists must be
  // non-empty before first() may be called on them.
  void fontFamiliesWithNoneInstalled() {
    const QStringList english = textFamilies(QStringLiteral("en"), {});
    const QStringList chinese = textFamilies(QStringLiteral("zh"), {});
    QCOMPARE(english.first(), QStringLiteral("Segoe UI"));
    QCOMPARE(chinese.first(), QStringLiteral("Microsoft YaHei"));
    // Comparing as sets ignores the order: both languages name the same families and differ only
    // in which come first.
    QCOMPARE(QSet<QString>(english.begin(), english.end()), QSet<QString>(chinese.begin(), chinese.end()));
  }

  // The texts a locale ends up with, through the same calls the program makes.
  void textsFollowLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("expected");
    const QVariantList office{QStringLiteral("Office")};
    QTest::newRow("de network name") << "de_DE"
                                     << "current_network_arg" << office << "Wi-Fi: Office";
    QTest::newRow("zh_TW network name, no space after the colon")
        << "zh_TW"
        << "current_network_arg" << office << u"当前网络:Office"_s;
    QTest::newRow("de count") << "de_DE"
                              << "selected_count_arg" << QVariantList{3} << "3 selected";
    QTest::newRow("zh_CN count") << "zh_CN"
                                 << "selected_count_arg" << QVariantList{3} << u"已选3个"_s;
    // Five digits are enough to show a grouping separator: 12345 must not turn into 12,345.
    QTest::newRow("count without digit grouping") << "zh_Hant_HK"
                                                  << "selected_count_arg" << QVariantList{12345} << u"已选12345个"_s;
    // The version is a string, so text() inserts it unchanged and its dots are never read as part
    // of a number.
    QTest::newRow("de version") << "de_DE"
                                << "more_option_current_version" << QVariantList{"1.2.3"} << "Version 1.2.3";
    QTest::newRow("zh version") << "zh_TW"
                                << "more_option_current_version" << QVariantList{"1.2.3"} << u"版本 1.2.3"_s;
    QTest::newRow("en file limit") << "en_US"
                                   << "send_too_many_files_arg" << QVariantList{10000}
                                   << "Nothing was sent: at most 10000 files can be sent at once";
    QTest::newRow("zh file limit") << "zh_CN"
                                   << "send_too_many_files_arg" << QVariantList{10000}
                                   << u"未发送任何内容：一次最多只能发送 10000 个文件"_s;
    QTest::newRow("en not now") << "en_US"
                                << "not_now" << QVariantList{} << "Not Now";
    // The two languages need not translate each other word for word. This Chinese text is the same
    // as that of "a11y_cancel_send", while the English ones differ, so the keys cannot be merged.
    QTest::newRow("zh not now is cancel") << "zh_TW"
                                          << "not_now" << QVariantList{} << u"取消"_s;
    QTest::newRow("en disconnected") << "de_DE"
                                     << "current_network_disconnected" << QVariantList{} << "Disconnected";
    QTest::newRow("zh disconnected") << "zh_TW"
                                     << "current_network_disconnected" << QVariantList{} << u"无线网络已断开"_s;
    // The space before the line break belongs to the text, and the comparison is exact.
    QTest::newRow("en line break") << "de_DE"
                                   << "more_option_download_desktop" << QVariantList{}
                                   << "Download For Other \nSystems";
    QTest::newRow("zh no line break") << "zh_TW"
                                      << "more_option_download_desktop" << QVariantList{} << u"下载其他系统版本"_s;
    QTest::newRow("en sending") << "de_DE"
                                << "status_sending" << QVariantList{} << "Sending...";
    // English uses three full stops and Chinese the single character U+2026, so exchanging one for
    // the other fails one of these two rows.
    QTest::newRow("zh sending, ellipsis character") << "zh_TW"
                                                    << "status_sending" << QVariantList{} << u"正在发送\u2026"_s;
    QTest::newRow("en apostrophe as written") << "C"
                                              << "whats_new" << QVariantList{} << u"What\u2018s new:"_s;
    QTest::newRow("en link") << "de_DE"
                             << "find_tips" << QVariantList{} << "Can't find other devices?";
    QTest::newRow("zh link") << "zh_TW"
                             << "find_tips" << QVariantList{} << u"找不到其他设备?"_s;
    QTest::newRow("en title") << "de_DE"
                              << "app_name" << QVariantList{} << "Tossly";
    QTest::newRow("zh title") << "zh_TW"
                              << "app_name" << QVariantList{} << "Tossly";
    QTest::newRow("en no device at an address")
        << "de_DE"
        << "address_not_found_arg" << QVariantList{"10.2.0.1:12101"} << "No Tossly device found at 10.2.0.1:12101";
    // The address stands in the middle of the Chinese sentence and at the end of the English one.
    // The table places the marker, so code that appended the address to a fixed text would be
    // wrong in one language.
    QTest::newRow("zh no device at an address")
        << "zh_TW"
        << "address_not_found_arg" << QVariantList{"10.2.0.1"} << u"在 10.2.0.1 未找到 Tossly 设备"_s;
    // Accessible names of controls without a text of their own.
    QTest::newRow("en more") << "de_DE"
                             << "a11y_more" << QVariantList{} << "More";
    QTest::newRow("zh more") << "zh_TW"
                             << "a11y_more" << QVariantList{} << u"更多"_s;
    QTest::newRow("en minimize") << "de_DE"
                                 << "a11y_minimize" << QVariantList{} << "Minimize";
    QTest::newRow("zh minimize") << "zh_TW"
                                 << "a11y_minimize" << QVariantList{} << u"最小化"_s;
    QTest::newRow("en full screen") << "de_DE"
                                    << "a11y_full_screen" << QVariantList{} << "Full screen";
    QTest::newRow("zh full screen") << "zh_TW"
                                    << "a11y_full_screen" << QVariantList{} << u"全屏"_s;
    QTest::newRow("en close") << "de_DE"
                              << "a11y_close" << QVariantList{} << "Close";
    QTest::newRow("zh close") << "zh_TW"
                              << "a11y_close" << QVariantList{} << u"关闭"_s;
    QTest::newRow("en cancel send") << "de_DE"
                                    << "a11y_cancel_send" << QVariantList{} << "Cancel";
    QTest::newRow("zh cancel send") << "zh_TW"
                                    << "a11y_cancel_send" << QVariantList{} << u"取消"_s;
    // The menu entry that shares the log, and the ports of a server that cannot start.
    QTest::newRow("en share log") << "de_DE"
                                  << "share_log" << QVariantList{} << "Share Log";
    QTest::newRow("zh share log") << "zh_TW"
                                  << "share_log" << QVariantList{} << u"分享日志"_s;
    // The first port fills the first marker and the last port the second: 12100 and 12109 give
    // "12100–12109", with the dash coming from the text.
    const QVariantList ports{12100, 12109};
    QTest::newRow("en ports, no digit grouping")
        << "de_DE"
        << "server_ports_taken_arg" << ports
        << u"Other programs are using all of ports 12100\u201312109, so other devices cannot send to this one. "
           u"Finding devices and sending still work."_s;
    QTest::newRow("zh ports") << "zh_TW"
                              << "server_ports_taken_arg" << ports
                              << u"端口 12100\u201312109 已全部被其他程序占用，其他设备无法向本机发送文件。"
                                 u"查找设备和发送文件仍可正常使用。"_s;
    // The speed and the time left of a transfer, with the speed as the program writes it.
    const QVariantList speedAndLeft{QStringLiteral("12.3 MB/s"), 8};
    QTest::newRow("en seconds left") << "de_DE"
                                     << "speed_seconds_left_arg" << speedAndLeft << u"12.3 MB/s · 8 s left"_s;
    QTest::newRow("zh seconds left") << "zh_TW"
                                     << "speed_seconds_left_arg" << speedAndLeft << u"12.3 MB/s · 剩余 8 秒"_s;
    const QVariantList speedAndMinutes{QStringLiteral("12.3 MB/s"), 2};
    QTest::newRow("en minutes left") << "de_DE"
                                     << "speed_minutes_left_arg" << speedAndMinutes << u"12.3 MB/s · 2 min left"_s;
    QTest::newRow("zh minutes left") << "zh_TW"
                                     << "speed_minutes_left_arg" << speedAndMinutes << u"12.3 MB/s · 剩余 2 分钟"_s;
    // The second argument is itself a finished text, the one expected from
    // "speed_seconds_left_arg" above. The percent sign after 45 comes from the table, not from the
    // argument.
    QTest::newRow("zh sending with speed") << "zh_TW"
                                           << "a11y_sending_speed_arg" << QVariantList{45, u"12.3 MB/s · 剩余 8 秒"_s}
                                           << u"正在发送… 45%，12.3 MB/s · 剩余 8 秒"_s;
  }
  void textsFollowLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, key);
    QFETCH(QVariantList, args);
    QFETCH(QString, expected);
    // The translators have to be in place before the lookup, since text() asks whatever is
    // installed at that moment.
    installTranslators(*QCoreApplication::instance(), QLocale(locale), QString::fromLatin1(kTablesFolder));
    QCOMPARE(text(key, args), expected);
  }

  // The screens look texts up by these keys; one dropped or renamed in the table would show the bare key.
  void tableHoldsEveryKey() {
    // The list has to be in the sorted order of QMap::keys(), as the comparison goes position by
    // position. A new key belongs in its sorted place, for instance "a11y_close_records" after
    // "a11y_close", not at the end.
    const QStringList expected{"a11y_added_by_address",
                               "a11y_cancel_send",
                               "a11y_clear_input",
                               "a11y_close",
                               "a11y_close_records",
                               "a11y_full_screen",
                               "a11y_minimize",
                               "a11y_more",
                               "a11y_select_files",
                               "a11y_selected",
                               "a11y_sending_arg",
                               "a11y_sending_speed_arg",
                               "a11y_sent",
                               "address_add",
                               "address_field",
                               "address_invalid_arg",
                               "address_not_found_arg",
                               "address_placeholder",
                               "address_tip",
                               "app_name",
                               "cancel",
                               "confirm",
                               "copy_success",
                               "current_network_arg",
                               "current_network_connected",
                               "current_network_disconnected",
                               "delete_record",
                               "delete_record_and_file",
                               "discord",
                               "file_has_been_deleted",
                               "find_tip1",
                               "find_tip2",
                               "find_tip3",
                               "find_tips",
                               "finish",
                               "forget_device",
                               "forget_device_arg",
                               "forget_this_device",
                               "go_on",
                               "got_it",
                               "how_send_click",
                               "how_send_cv",
                               "how_send_desktop",
                               "how_send_drag",
                               "input_hint",
                               "known_devices",
                               "known_devices_empty",
                               "known_devices_hint",
                               "more_option_check_version",
                               "more_option_current_version",
                               "more_option_download_desktop",
                               "more_option_twitter",
                               "new_version",
                               "no_record",
                               "not_now",
                               "offer_accept",
                               "offer_always_accept",
                               "offer_decline",
                               "offer_more_files_arg",
                               "offer_title_file_arg",
                               "offer_title_files_arg",
                               "offer_title_text_arg",
                               "offer_unverified",
                               "option_copy",
                               "option_delete",
                               "option_open_folder",
                               "option_select_mult",
                               "paste_choose_device",
                               "receive_ask",
                               "receive_everyone",
                               "receive_known",
                               "receive_none",
                               "receive_record",
                               "receive_setting",
                               "receiving",
                               "select_all",
                               "select_all_cancel",
                               "selected_count_arg",
                               "send_feedback",
                               "send_folders_flattened",
                               "send_items_skipped_arg",
                               "send_too_many_files_arg",
                               "server_cannot_receive",
                               "server_not_started",
                               "server_ports_taken_arg",
                               "share_log",
                               "speed_minutes_left_arg",
                               "speed_seconds_left_arg",
                               "status_break",
                               "status_canceled",
                               "status_decline",
                               "status_sending",
                               "target_device_offline",
                               "text_will_not_be_copied",
                               "this_device",
                               "this_device_hint",
                               "toast_latest_version",
                               "update",
                               "whats_new"};
    // Keys must match in both directions: one added to the table without being listed above fails
    // just as a missing one does.
    QCOMPARE(readTable().keys(), expected);
  }

  // Every text of the plain table reaches the program in both languages: a stale generated .ts file or
  // an entry the compiler skipped would show up here.
  void compiledTablesMatchTextTable_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    const QMap<QString, Text> table = readTable();
    // An unreadable table would otherwise add no rows, and nothing would be compared; this check
    // turns that into a failure.
    QVERIFY(!table.isEmpty());
    // Each key gives two rows, one for each language, with German standing in for the locales that
    // fall back to English. The language and key in the row's name show at once which entry
    // differs.
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
      QTest::addRow("en %s", qPrintable(it.key())) << "de_DE" << it.key() << it->english;
      QTest::addRow("zh %s", qPrintable(it.key())) << "zh_TW" << it.key() << it->chinese;
    }
  }
  void compiledTablesMatchTextTable() {
    QFETCH(QString, locale);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    installTranslators(*QCoreApplication::instance(), QLocale(locale), QString::fromLatin1(kTablesFolder));
    // No arguments are passed, so place markers stay in the result and are compared as they stand
    // in the table. Line breaks match because readTable() has already resolved the escapes.
    QCOMPARE(text(key), expected);
  }

  // The first row shows that the Chinese table is really in use, so the English texts in the other
  // two come from a fallback for single keys and not from a switch of the whole program to
  // English.
  void keyMissingInChineseShowsEnglish_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QString>("expected");
    QTest::newRow("present in Chinese") << "receiving" << QVariantList{} << u"正在接收"_s;
    QTest::newRow("missing") << "find_tips" << QVariantList{} << "Can't find other devices?";
    // The argument is filled in after the lookup, so it goes into whichever language's text was
    // found.
    QTest::newRow("missing, with an argument") << "current_network_arg" << QVariantList{"Office"} << "Wi-Fi: Office";
  }
  void keyMissingInChineseShowsEnglish() {
    QFETCH(QString, key);
    QFETCH(QVariantList, args);
    QFETCH(QString, expected);
    // A key missing from one translator is looked for in the others that are installed, so English
    // texts have to be installed beside the Chinese ones. With the Chinese table alone,
    // "find_tips" would come back as the bare key.
    installTranslators(*QCoreApplication::instance(), QLocale(QStringLiteral("zh_TW")),
                       QString::fromLatin1(kPartialTablesFolder));
    QCOMPARE(text(key, args), expected);
  }
};

// Creates a QCoreApplication without a GUI, which is enough because textFamilies() is handed the
// installed font names instead of asking the system. The moc file has to be included after the
// class, since the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestLocale)
#include "tst_locale.moc"
