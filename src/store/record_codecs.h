#pragma once

#include "store/type_codec.h"

#include <memory>

// The codecs of the records the program stores, under their type numbers
// (stored type byte = number + 32). Record fields are written as
// (index, value) pairs; enumerations as their member number.
namespace record_codecs {

inline constexpr int kReceiveRecordType = 1;
inline constexpr int kReceiveFileType = 2;
inline constexpr int kInfoType = 3;
inline constexpr int kDeviceTypeType = 4;
inline constexpr int kFileStatusType = 5;
inline constexpr int kFileTypeType = 6;

std::unique_ptr<TypeCodec> receiveRecord();
std::unique_ptr<TypeCodec> receiveFile();
std::unique_ptr<TypeCodec> info();
std::unique_ptr<TypeCodec> deviceType();
std::unique_ptr<TypeCodec> fileStatus();
std::unique_ptr<TypeCodec> fileType();

} // namespace record_codecs
