// Opens a data file made of the fuzzer's bytes with the program's codecs, and
// again with every frame's checksum made right, so mutations reach the value
// readers instead of stopping at the checksum. A StoreError is a fine answer;
// a crash, a sanitizer report or a value that does not write back to the same
// bytes it reads from is a finding.

#include "store/record_store.h"
#include "store/store_error.h"
#include "store/value_reader.h"
#include "store/value_writer.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <zlib.h>

namespace {

constexpr auto kStoreName = "fuzzed";

QTemporaryDir *folder = nullptr;

QByteArray encode(const CodecRegistry &codecs, const StoreValue &value) {
  QByteArray bytes;
  ValueWriter writer(codecs, bytes);
  writer.writeValue(value);
  return bytes;
}

// What was read must write and read back to the very same bytes.
void checkRoundTrip(const CodecRegistry &codecs, const StoreValue &value) {
  const QByteArray once = encode(codecs, value);
  ValueReader reader(codecs, once);
  const QByteArray twice = encode(codecs, reader.readValue());
  if (once != twice || reader.remaining() != 0)
    std::abort();
}

QByteArray withRightChecksums(QByteArray bytes) {
  qsizetype offset = 0;
  while (bytes.size() - offset >= 8) {
    const qsizetype length = qFromLittleEndian<quint32>(bytes.constData() + offset);
    if (length < 8 || length > bytes.size() - offset)
      break;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.constData() + offset), uInt(length - 4));
    qToLittleEndian(static_cast<quint32>(crc), bytes.data() + offset + length - 4);
    offset += length;
  }
  return bytes;
}

// Catches inside the coroutine: QCoro::waitFor never returns from a task that throws.
QCoro::Task<> openAndRead(RecordStore &store, qint64 fileSize) {
  try {
    NamedStore *named = co_await store.open(QLatin1String(kStoreName));
    if (named->writeOffset() > fileSize)
      std::abort();
    for (const StoreValue &value : named->values())
      checkRoundTrip(store.codecs(), value);
    co_await named->close();
  } catch (const StoreError &) {
  }
}

void openFile(const QByteArray &bytes) {
  const QString dataPath = folder->path() + QLatin1Char('/') + QLatin1String(kStoreName) + QStringLiteral(".store");
  {
    QFile file(dataPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      std::abort();
    file.write(bytes);
  }
  RecordStore store(folder->path());
  store.registerDefaultCodecs();
  QCoro::waitFor(openAndRead(store, bytes.size()));
  QFile::remove(dataPath);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Qt must not see libFuzzer's options.
  static int argc = 1;
  static char name[] = "store_open_fuzzer";
  static char *argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  folder = new QTemporaryDir();
  return folder->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  openFile(bytes);
  const QByteArray checksummed = withRightChecksums(bytes);
  if (checksummed != bytes)
    openFile(checksummed);
  return 0;
}
