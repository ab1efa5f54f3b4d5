// The speed and the time left of a transfer, fed with samples from a clock
// the test holds: nothing here waits for real time.

#include "utils/transfer_rate.h"

#include <QList>
#include <QPair>
#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

using Samples = QList<QPair<qint64, qint64>>; // (ms, bytes done)

// A decimal megabyte, which keeps the expected seconds round; the rows of texts_data count in
// units of 1024 instead.
constexpr double kMB = 1e6;

// Bytes moving at `bytesPerSecond` from `fromMs` to `toMs`, one sample every
// `stepMs`, starting with `startBytes` done.
Samples steady(double bytesPerSecond, qint64 fromMs, qint64 toMs, qint64 startBytes = 0, qint64 stepMs = 50) {
  Samples samples;
  // toMs is included when the step lands on it: 10 MB/s from 0 to 1000 ms gives 21 samples, the
  // last with 10,000,000 bytes done.
  for (qint64 ms = fromMs; ms <= toMs; ms += stepMs)
    samples.append({ms, startBytes + std::llround(bytesPerSecond * double(ms - fromMs) / 1000.0)});
  return samples;
}

TransferRate fed(const Samples &samples, qint64 total) {
  TransferRate rate;
  for (const auto &[ms, done] : samples)
    rate.add(ms, done, total);
  return rate;
}

} // namespace

class TestTransferRate : public QObject {
  Q_OBJECT
private Q_SLOTS:
  void estimates_data() {
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("atMs");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("secondsLeft"); // -1: unknown

    const qint64 hundredMB = 100 * 1000 * 1000;
    // No estimate appears until a second has passed since the first sample, however even the
    // speed.
    QTest::newRow("steady, under a second: nothing yet")
        << steady(10 * kMB, 0, 900) << hundredMB << qint64(900) << false << 0.0 << qint64(-1);
    // 10 of 100 MB are done, and the other 90 at 10 MB/s take 9 s.
    QTest::newRow("steady, 1 s in") << steady(10 * kMB, 0, 1000) << hundredMB << qint64(1000) << true << 10 * kMB
                                    << qint64(9);
    QTest::newRow("steady, 2 s in") << steady(10 * kMB, 0, 2000) << hundredMB << qint64(2000) << true << 10 * kMB
                                    << qint64(8);
    QTest::newRow("steady, 50 s left: in fives")
        << steady(10 * kMB, 0, 5000) << qint64(550'000'000) << qint64(5000) << true << 10 * kMB << qint64(50);
    // 950 MB left at 10 MB/s is 95 s; past 90 s the time is rounded to whole minutes, so 120.
    QTest::newRow("steady, 95 s left: in minutes")
        << steady(10 * kMB, 0, 5000) << hundredMB * 10 << qint64(5000) << true << 10 * kMB << qint64(120);
    // The last sample is at 2000 ms and the question comes at 5000, so the 3 s window saw no
    // bytes. A speed of 0 is still an estimate, but no time left can be derived from it.
    QTest::newRow("a long stall: no speed, no time left")
        << steady(10 * kMB, 0, 2000) << hundredMB << qint64(5000) << true << 0.0 << qint64(-1);
    // The window holds 1.5 s of 10 MB/s and 1.5 s of nothing.
    QTest::newRow("a stall half the window long")
        << steady(10 * kMB, 0, 3000) << hundredMB << qint64(4500) << true << 5 * kMB << qint64(15);
    // 30 MB arrive within 100 ms but are divided by the 3 s window, giving 10 MB/s and not 300.
    QTest::newRow("a burst is spread over the window")
        << Samples{{0, 0}, {1000, 0}, {2000, 0}, {2100, 30'000'000}} << qint64(130'000'000) << qint64(3000) << true
        << 10 * kMB << qint64(10);
    // 1 MB/s for 10 s, then 10 MB/s: only the last 3 s count.
    QTest::newRow("a change of speed") << steady(1 * kMB, 0, 10000) +
                                              steady(10 * kMB, 10050, 13000, 10'000'000 + 500'000)
                                       << qint64(1'000'000'000) << qint64(13000) << true << 10 * kMB << qint64(120);
    // Even a finished transfer has no estimate before the first second is over; the next row asks
    // about the same samples at 1000 ms.
    QTest::newRow("tiny, over in 5 ms: nothing")
        << Samples{{0, 0}, {5, 1000}} << qint64(1000) << qint64(5) << false << 0.0 << qint64(-1);
    // Nothing left is 0 seconds, which differs from an unknown time and is not raised to the 1 s
    // that a short remainder shows.
    QTest::newRow("tiny, all done: nothing left")
        << Samples{{0, 0}, {5, 1000}} << qint64(1000) << qint64(1000) << true << 1000.0 << qint64(0);
    // 1 TB at 100 MB/s: 9997 s, in minutes.
    QTest::newRow("huge") << steady(100 * kMB, 0, 3000) << qint64(1'000'000'000'000) << qint64(3000) << true
                          << 100 * kMB << qint64(167 * 60);
    // The sample stamped 500 counts as taken at 1000 ms: its bytes are kept, so 20 MB in 1 s leave
    // 80 MB, or 4 s.
    QTest::newRow("a clock that goes back counts as standing still")
        << Samples{{0, 0}, {1000, 10'000'000}, {500, 20'000'000}} << hundredMB << qint64(1000) << true << 20 * kMB
        << qint64(4);
    // The drop to 5 MB is ignored: 10 MB in 2 s is 5 MB/s, and the 90 MB left take 18 s, shown as
    // 20.
    QTest::newRow("bytes done never go back") << Samples{{0, 0}, {1000, 10'000'000}, {2000, 5'000'000}} << hundredMB
                                              << qint64(2000) << true << 5 * kMB << qint64(20);
  }
  void estimates() {
    QFETCH(Samples, samples);
    QFETCH(qint64, total);
    QFETCH(qint64, atMs);
    QFETCH(bool, shown);
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, secondsLeft);
    TransferRate rate = fed(samples, total);
    const std::optional<TransferRate::Estimate> estimate = rate.estimate(atMs);
    QCOMPARE(estimate.has_value(), shown);
    if (!shown)
      return;
    // The speed may be off by 1 percent. The extra 1 leaves some room in the rows that expect 0,
    // where a percentage alone would allow none.
    QVERIFY2(std::abs(estimate->bytesPerSecond - bytesPerSecond) <= bytesPerSecond * 0.01 + 1,
             qPrintable(QString::number(estimate->bytesPerSecond)));
    QCOMPARE(estimate->secondsLeft.value_or(-1), secondsLeft);
  }

  // Reports of every chunk, many a millisecond, still give the speed.
  void manyReportsAMillisecond() {
    TransferRate rate;
    // Integer division gives ten reports the same millisecond. Each adds 1000 bytes, so 10,000
    // bytes a millisecond is 10 MB/s; the total of 2^40 bytes is far out of reach.
    for (qint64 i = 0; i < 200000; ++i)
      rate.add(i / 10, i * 1000, qint64(1) << 40); // ten reports a millisecond for 20 s
    const std::optional<TransferRate::Estimate> estimate = rate.estimate(20000);
    QVERIFY(estimate);
    QVERIFY2(std::abs(estimate->bytesPerSecond - 1e7) < 1e5, qPrintable(QString::number(estimate->bytesPerSecond)));
  }

  // A speed that wobbles around one value leaves the time left counting down:
  // it never goes up, and it moves in the steps of its rounding.
  void timeLeftHoldsStillWhileTheSpeedWobbles() {
    TransferRate rate;
    const qint64 total = 1'000'000'000;
    // The seven speeds average 10 MB/s. Each holds for 500 ms, so a round takes 3.5 s, longer than
    // the 3 s window, and the measured speed keeps moving.
    const double speeds[] = {12 * kMB, 8 * kMB, 11 * kMB, 9 * kMB, 13 * kMB, 7 * kMB, 10 * kMB};
    qint64 done = 0;
    std::optional<qint64> previous;
    QList<qint64> shown;
    for (qint64 ms = 0; ms <= 60000; ms += 100) {
      // A tenth of the speed per second, because samples are 100 ms apart.
      done += std::llround(speeds[(ms / 500) % 7] / 10);
      rate.add(ms, done, total);
      if (ms % 500 != 0)
        continue;
      const std::optional<TransferRate::Estimate> estimate = rate.estimate(ms);
      // The first second gives no estimate, so previous stays empty until there is a time to
      // compare with.
      if (!estimate || !estimate->secondsLeft)
        continue;
      const qint64 left = *estimate->secondsLeft;
      if (previous) {
        QVERIFY2(left <= *previous,
                 qPrintable(QStringLiteral("%1 s left after %2 at %3 ms").arg(left).arg(*previous).arg(ms)));
      }
      // Only changes are recorded, so the list holds the steps a user would see.
      if (!previous || left != *previous)
        shown.append(left);
      previous = left;
    }
    // 99 s left at the start, in minutes first, then in steps of 5 s down
    // to what 40 s at the average speed leave at the end.
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.first(), qint64(120));
    // Multiples of 5 cover both whole minutes and steps of five. Single seconds would break this,
    // but the run ends with about 40 s left, well before they begin.
    for (const qint64 left : std::as_const(shown).mid(1))
      QCOMPARE(left % 5, 0);
    // About 600 of 1000 MB are done by then, which leaves 40 s at the average speed, give or take
    // one step of 5.
    QVERIFY2(shown.last() >= 35 && shown.last() <= 45, qPrintable(QString::number(shown.last())));
  }

  // A real change of speed moves the time left within the window's length.
  void timeLeftFollowsARealChange() {
    TransferRate rate;
    const qint64 total = 200'000'000;
    for (const auto &[ms, done] : steady(10 * kMB, 0, 5000))
      rate.add(ms, done, total);
    // 150 MB left at 10 MB/s. Asking here matters: the time has been shown as 15 and must later
    // rise to 25, so holding it steady against wobbles must not block a real change.
    QCOMPARE(rate.estimate(5000)->secondsLeft, qint64(15));
    // Now half as fast: 134.5 MB left at 5 MB/s is 27 s, shown as 25.
    for (const auto &[ms, done] : steady(5 * kMB, 5050, 8100, 50'250'000))
      rate.add(ms, done, total);
    // At 8100 ms the window reaches back to 5100, past the last fast sample, so only the slower
    // speed counts.
    const std::optional<TransferRate::Estimate> after = rate.estimate(8100);
    QVERIFY(after);
    QCOMPARE(after->secondsLeft, qint64(25));
  }

  // The result stays in seconds even when rounded to minutes. Below ten it moves by single seconds
  // and never shows 0 for a remainder, up to 90 by fives, and beyond that by minutes: 149 / 60 is
  // 2.48, so 120, while 151 / 60 is 2.52, so 180.
  void rounding_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<qint64>("shown");
    QTest::newRow("a moment") << 0.2 << qint64(1);
    QTest::newRow("4.4 s") << 4.4 << qint64(4);
    QTest::newRow("9.4 s") << 9.4 << qint64(9);
    QTest::newRow("9.6 s: fives from here") << 9.6 << qint64(10);
    QTest::newRow("12.4 s") << 12.4 << qint64(10);
    QTest::newRow("12.6 s") << 12.6 << qint64(15);
    QTest::newRow("88 s") << 88.0 << qint64(90);
    QTest::newRow("90 s") << 90.0 << qint64(90);
    QTest::newRow("just past 90 s: minutes") << 90.5 << qint64(120);
    QTest::newRow("149 s") << 149.0 << qint64(120);
    QTest::newRow("151 s") << 151.0 << qint64(180);
    QTest::newRow("an hour") << 3600.0 << qint64(3600);
  }
  void rounding() {
    QFETCH(double, seconds);
    QFETCH(qint64, shown);
    QCOMPARE(TransferRate::roundSecondsLeft(seconds), shown);
  }

  void texts_data() {
    QTest::addColumn<double>("bytesPerSecond");
    QTest::addColumn<qint64>("secondsLeft"); // -1: unknown
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("text");
    // Speeds are shown in units of 1024, so this has to be built from 1024 * 1024 to print as 12.3
    // MB/s.
    const double mb12 = 12.3 * 1024 * 1024;
    QTest::newRow("seconds") << mb12 << qint64(8) << false << u"12.3 MB/s · 8 s left"_s;
    // The switch to minutes lies above 90, matching the rounding, which gives 90 as the last value
    // in seconds and 120 as the next.
    QTest::newRow("90 s stays in seconds") << mb12 << qint64(90) << false << u"12.3 MB/s · 90 s left"_s;
    QTest::newRow("minutes") << mb12 << qint64(120) << false << u"12.3 MB/s · 2 min left"_s;
    QTest::newRow("unknown: the speed alone") << mb12 << qint64(-1) << false << u"12.3 MB/s"_s;
    QTest::newRow("slow, in bytes") << 500.0 << qint64(30) << false << u"500 B/s · 30 s left"_s;
    QTest::newRow("fast, in GB") << 1.5 * 1024 * 1024 * 1024 << qint64(3) << false << u"1.5 GB/s · 3 s left"_s;
    QTest::newRow("Chinese seconds") << mb12 << qint64(8) << true << u"12.3 MB/s · 剩余 8 秒"_s;
    QTest::newRow("Chinese minutes") << mb12 << qint64(300) << true << u"12.3 MB/s · 剩余 5 分钟"_s;
  }
  void texts() {
    QFETCH(double, bytesPerSecond);
    QFETCH(qint64, secondsLeft);
    QFETCH(bool, chinese);
    QFETCH(QString, text);
    TransferRate::Estimate estimate{bytesPerSecond, std::nullopt};
    // Left empty for -1, since the text for an unknown time is the speed alone, without either
    // template.
    if (secondsLeft >= 0)
      estimate.secondsLeft = secondsLeft;
    // The first template is for seconds and the second for minutes; %1 takes the finished speed
    // text and %2 the number, so a translation can place them freely.
    const TransferRateTexts texts =
        chinese ? TransferRateTexts{u"%1 · 剩余 %2 秒"_s, u"%1 · 剩余 %2 分钟"_s} : TransferRateTexts::english();
    QCOMPARE(transferRateText(estimate, texts), text);
  }

  // A new transfer starts from nothing: no speed carried over.
  void resetForgetsTheTransfer() {
    TransferRate rate = fed(steady(10 * kMB, 0, 3000), 100'000'000);
    QVERIFY(rate.estimate(3000));
    rate.reset();
    QVERIFY(!rate.estimate(3000));
    rate.add(10000, 0, 1000);
    // The first second is counted anew from the sample at 10000 ms: 500 ms later is too early,
    // 1000 ms is enough, even with no bytes done.
    QVERIFY(!rate.estimate(10500));
    QVERIFY(rate.estimate(11000));
  }
};

QTEST_GUILESS_MAIN(TestTransferRate)
#include "tst_transfer_rate.moc"
