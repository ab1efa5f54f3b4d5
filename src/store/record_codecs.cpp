/*
 * Converts receive records, their files, the sender info and three enums to payload bytes and
 * back, with one codec per type. A codec writes its fields as StoreValues, so a nested record or
 * enum is stored as a value of its own type: a receive record holds an info and files, which in
 * turn hold enums. Storing one therefore relies on the codecs for those types as well.
 */
#include "store/record_codecs.h"

#include "store/store_error.h"
#include "store/store_value.h"
#include "store/value_reader.h"
#include "store/value_writer.h"

namespace {

// Taken from the table, so the range of accepted numbers grows with it.
constexpr int kDeviceTypeCount = static_cast<int>(kDeviceTypes.size());
// Each count is written ahead of the fields and must equal the number of writeField calls in its
// codec; change both together.
constexpr int kInfoFieldCount = 3;
constexpr int kReceiveFileFieldCount = 10;
constexpr int kReceiveRecordFieldCount = 5;

// Stored as the member number; a number outside the table reads as the first
// member, so records written by a newer version still open.
template <class E, int Count> class EnumCodec final : public TypeCodec {
public:
  bool writes(const StoreValue &value) const override { return value.is<E>(); }
  void writePayload(const StoreValue &value, ValueWriter &out) const override {
    // The number goes into one byte and is what old files hold, so reordering the members would
    // change the meaning of stored records.
    out.writeByte(static_cast<quint8>(value.as<E>()));
  }
  StoreValue readPayload(ValueReader &in) const override {
    const int number = in.readByte();
    // With a Count of 5, byte 4 reads as member 4 and byte 5 as member 0.
    return StoreValue::of(number < Count ? static_cast<E>(number) : static_cast<E>(0));
  }
};

// An absent value becomes an empty StoreValue. The field is still written, so the field count
// stays the same for every record.
template <class T> StoreValue optionalValue(const std::optional<T> &value) {
  return value ? StoreValue::of(*value) : StoreValue();
}

class InfoCodec final : public TypeCodec {
public:
  bool writes(const StoreValue &value) const override { return value.is<InfoDto>(); }
  void writePayload(const StoreValue &value, ValueWriter &out) const override {
    const auto &info = value.as<InfoDto>();
    out.writeFieldCount(kInfoFieldCount);
    out.writeField(0, StoreValue::of(info.name));
    out.writeField(1, StoreValue::of(info.token));
    out.writeField(2, StoreValue::of(info.deviceType));
  }
  StoreValue readPayload(ValueReader &in) const override {
    // Fields are looked up by number, not by position, so a number must keep its meaning for as
    // long as files holding it are to be read.
    const RecordFields fields = in.readFields("InfoDto");
    InfoDto info;
    info.name = fields.required<QString>(0);
    info.token = fields.required<QString>(1);
    info.deviceType = fields.required<DeviceType>(2);
    return StoreValue::of(std::move(info));
  }
};

// Fields 2, 6, 7 and 9 may be empty and are read with optional(); the rest are read with
// required(). A field that becomes optional has to change in both writePayload and readPayload.
class ReceiveFileCodec final : public TypeCodec {
public:
  bool writes(const StoreValue &value) const override { return value.is<ReceiveFileDto>(); }
  void writePayload(const StoreValue &value, ValueWriter &out) const override {
    const auto &file = value.as<ReceiveFileDto>();
    out.writeFieldCount(kReceiveFileFieldCount);
    out.writeField(0, StoreValue::of(file.id));
    out.writeField(1, StoreValue::of(file.fileName));
    out.writeField(2, optionalValue(file.path));
    out.writeField(3, StoreValue::of(file.status));
    out.writeField(4, StoreValue::of(file.size));
    out.writeField(5, StoreValue::of(file.fileType));
    out.writeField(6, optionalValue(file.preview));
    out.writeField(7, optionalValue(file.token));
    out.writeField(8, StoreValue::of(file.time));
    out.writeField(9, optionalValue(file.playAnim));
  }
  StoreValue readPayload(ValueReader &in) const override {
    const RecordFields fields = in.readFields("ReceiveFileDto");
    ReceiveFileDto file;
    file.id = fields.required<QString>(0);
    file.fileName = fields.required<QString>(1);
    file.path = fields.optional<QString>(2);
    file.status = fields.required<FileStatus>(3);
    file.size = fields.required<qint64>(4);
    file.fileType = fields.required<FileType>(5);
    file.preview = fields.optional<QString>(6);
    file.token = fields.optional<QString>(7);
    file.time = fields.required<qint64>(8);
    file.playAnim = fields.optional<bool>(9);
    return StoreValue::of(std::move(file));
  }
};

// The files are stored in field 2 as a map from id to file. Both directions copy the pairs one by
// one, so their order is kept and a repeated id is not merged here.
class ReceiveRecordCodec final : public TypeCodec {
public:
  bool writes(const StoreValue &value) const override { return value.is<ReceiveRecordDto>(); }
  void writePayload(const StoreValue &value, ValueWriter &out) const override {
    const auto &record = value.as<ReceiveRecordDto>();
    StoreMap files;
    files.reserve(record.files.size());
    for (const auto &[id, file] : record.files)
      files.append({StoreValue::of(id), StoreValue::of(file)});
    // The order existing files were written in; readers take fields in any order.
    out.writeFieldCount(kReceiveRecordFieldCount);
    out.writeField(0, StoreValue::of(record.id));
    out.writeField(1, StoreValue::of(record.sender));
    out.writeField(3, StoreValue::of(record.startTime));
    out.writeField(4, StoreValue::of(record.endTime));
    // Written last, which also lets the map be moved instead of copied.
    out.writeField(2, StoreValue::of(std::move(files)));
  }
  StoreValue readPayload(ValueReader &in) const override {
    const RecordFields fields = in.readFields("ReceiveRecordDto");
    ReceiveRecordDto record;
    record.id = fields.required<QString>(0);
    record.sender = fields.required<InfoDto>(1);
    // The map can hold values of any type, so each pair is checked before as() is used on it.
    const auto files = fields.required<StoreMap>(2);
    record.files.reserve(files.size());
    for (const auto &[id, file] : files) {
      // One bad pair rejects the whole record. During a load, FrameCodec::decode adds the frame's
      // offset to the error and NamedStore::loadFrames the path, and the store does not open.
      if (!id.is<QString>() || !file.is<ReceiveFileDto>())
        throw StoreError(QStringLiteral("ReceiveRecordDto field 2 holds an entry that is no text key and file"));
      record.files.append({id.as<QString>(), file.as<ReceiveFileDto>()});
    }
    record.startTime = fields.required<qint64>(3);
    record.endTime = fields.required<qint64>(4);
    return StoreValue::of(std::move(record));
  }
};

} // namespace

namespace record_codecs {

// Each call makes a new codec owned by the caller. The codecs have no fields of their own, so it
// does not matter which instance reads what another wrote.
std::unique_ptr<TypeCodec> receiveRecord() { return std::make_unique<ReceiveRecordCodec>(); }
std::unique_ptr<TypeCodec> receiveFile() { return std::make_unique<ReceiveFileCodec>(); }
std::unique_ptr<TypeCodec> info() { return std::make_unique<InfoCodec>(); }
// The enums share one template; the count passed here decides which stored numbers are accepted.
std::unique_ptr<TypeCodec> deviceType() { return std::make_unique<EnumCodec<DeviceType, kDeviceTypeCount>>(); }
std::unique_ptr<TypeCodec> fileStatus() { return std::make_unique<EnumCodec<FileStatus, kFileStatusCount>>(); }
std::unique_ptr<TypeCodec> fileType() { return std::make_unique<EnumCodec<FileType, kFileTypeCount>>(); }

} // namespace record_codecs
