// Writing an answer on a FastCGI request: the status line and headers, then
// the body, the file or the archive, and the end of the request, as records
// of our own (libfcgi's stream carries only a streamed answer's small
// pieces).
#pragma once

#include "server/http_interface.h"

#include <fcgiapp.h>

#include <cstddef>

namespace webapid {

// Puts bytes on the answer's standard output. libfcgi's stream writes a
// record for every few kilobytes of its buffer, a system call each; a larger
// piece goes straight onto the connection, after what the stream holds, in
// records as long as a record may be, several to a system call. False when
// the connection fails or takes nothing for its send timeout.
bool PutBytes(FCGX_Request& fcgi, const char* data, std::size_t size);

// Writes the whole answer and ends the request: the connection is closed
// and libfcgi's hold of the request freed, so that finishing it after this
// writes nothing. An answer held whole goes out with the end of the request
// in one write; a file or an archive is streamed, never held whole. A
// client that goes away, or takes nothing for the connection's send
// timeout, ends the answer early.
void WriteAnswer(const HttpAnswer& answer, FCGX_Request& fcgi);

}  // namespace webapid
