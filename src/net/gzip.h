#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// gzip framing (RFC 1952) around zlib's deflate, as HTTP's "gzip" coding.
QByteArray gzipCompress(QByteArrayView data);
// None when the input is not one complete gzip member or would inflate past maxBytes.
std::optional<QByteArray> gzipDecompress(QByteArrayView data, qsizetype maxBytes);
