// The one byte range a file answer serves: the request's Range header read
// for a file of a known size, and its If-Range judged against the answer's
// validators. Pure functions of their texts; the Range header is hostile.
//
// Served: one range, "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX"
// (the unit case-insensitive, blanks around it allowed). A header that is not
// a valid range set, names another unit or lists several ranges is ignored:
// the answer is the whole file. A valid single range that starts at or past
// the end (or a suffix of 0) cannot be served (416).
#pragma once

#include <string>

namespace webapid {

struct ByteRange {
    enum class Kind {
        Whole,          // no range served: the whole file with 200
        Part,           // 206 with first and length
        Unsatisfiable,  // 416
    };
    Kind kind = Kind::Whole;
    long long first = 0;
    long long length = 0;
};

// The range header asks of a file of size bytes (size >= 0).
ByteRange ChooseByteRange(const std::string& header, long long size);

// Whether a range may be served under the request's If-Range: it is empty,
// or it is exactly the answer's strong ETag (quoted), or exactly its
// Last-Modified date. A weak tag, another tag or another date means the
// file changed: the whole file is sent.
bool IfRangeHolds(const std::string& ifRange, const std::string& etag,
                  const std::string& lastModified);

// The Content-Range value of range in a file of size bytes:
// "bytes FIRST-LAST/SIZE", or "bytes */SIZE" for one that cannot be served.
std::string ContentRange(const ByteRange& range, long long size);

}  // namespace webapid
