/*
 * Compresses a whole text in memory with one zlib call, into a buffer sized beforehand for the
 * worst case.
 */
#include "gzip_text.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace {

struct DeflateEnd {
    void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
};

}  // namespace

std::string gzip_text(const std::string& text)
{
    z_stream stream{};
    // 15 window bits + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot compress");
    // Made only once deflateInit2 has succeeded; from here zlib's state is freed on return and on
    // a throw alike.
    const std::unique_ptr<z_stream, DeflateEnd> end(&stream);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // With room for the worst case, one Z_FINISH call must reach the stream's end; anything else
    // is an error.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("zlib cannot compress");
    out.resize(stream.total_out);
    return out;
}
