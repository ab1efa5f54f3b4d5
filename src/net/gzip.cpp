/*
 * Packs and unpacks whole buffers in memory with zlib. Both directions grow the output by a block,
 * let zlib fill it, then cut off the unused rest. Success is judged at the end by whether zlib
 * reported the end of the stream.
 */
#include "net/gzip.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace {

constexpr int kGzipWindowBits = 15 + 16; // largest window, gzip header and trailer
constexpr int kMemoryLevel = 8;
constexpr qsizetype kInflateStep = 64 * 1024;
// Fits uInt with room to spare, so deflateBound's slightly larger result for a slice fits as well.
constexpr qsizetype kSliceBytes = 1 << 30;

} // namespace

QByteArray gzipCompress(QByteArrayView data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return {};
  QByteArray out;
  const char *cursor = data.data();
  qsizetype left = data.size();
  int result = Z_OK;
  int flush = Z_NO_FLUSH;
  do {
    // zlib counts in uInt, so very large inputs go in slices.
    const auto step = uInt(std::min<qsizetype>(left, kSliceBytes));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(cursor));
    stream.avail_in = step;
    cursor += step;
    left -= step;
    // Only the last slice finishes the stream. Empty input finishes on the first pass and still
    // yields a valid, empty gzip member.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled block may mean that more output is pending, so deflate runs again until
    // some room is left over.
    do {
      const qsizetype before = out.size();
      const auto room = uInt(deflateBound(&stream, stream.avail_in));
      out.resize(before + room);
      stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
      stream.avail_out = room;
      result = deflate(&stream, flush);
      out.resize(before + (room - stream.avail_out));
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : QByteArray();
}

std::optional<QByteArray> gzipDecompress(QByteArrayView data, qsizetype maxBytes) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK)
    return std::nullopt;
  QByteArray out;
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  stream.avail_in = uInt(std::min<qsizetype>(data.size(), UINT_MAX));
  int result = Z_OK;
  while (result == Z_OK) {
    // Bounds memory, overshooting by at most one step: with maxBytes 100,000 the output reaches
    // 65,536, then at most 131,072, and the loop ends.
    if (out.size() > maxBytes)
      break;
    const qsizetype before = out.size();
    out.resize(before + kInflateStep);
    stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
    stream.avail_out = uInt(kInflateStep);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + (kInflateStep - stream.avail_out));
  }
  // Truncated input ends in an error instead of Z_STREAM_END, and bytes after the member leave
  // avail_in above zero; both are refused.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0 && out.size() <= maxBytes &&
                     qsizetype(stream.total_in) == data.size();
  inflateEnd(&stream);
  if (!whole)
    return std::nullopt;
  return out;
}
