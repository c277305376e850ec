// Request objects of "VORNA.Core.ZuvavAzoduz" version 1 and the handler.
#pragma once

#include "host/codepage.h"
#include "host/webapi.h"

#include <json/value.h>
#include <syslog.h>

#include <exception>
#include <string>

namespace VORNA {
namespace ZuvavAzoduz {

// Every call is served by one request object, which Run takes through
// ParseParams, Execute and FormOutput, stopping at the first phase that
// returns non-zero. A phase returns 0 or the web-API error code to report.
class ZuvavAzoduzAPIBase {
public:
    ZuvavAzoduzAPIBase(APIRequest* request, APIResponse* response);
    virtual ~ZuvavAzoduzAPIBase();
    ZuvavAzoduzAPIBase(const ZuvavAzoduzAPIBase&) = delete;
    ZuvavAzoduzAPIBase& operator=(const ZuvavAzoduzAPIBase&) = delete;

    // Ends with exactly one SetError or SetSuccess on response, unless a
    // phase throws.
    virtual void Run();

protected:
    virtual int ParseParams();
    virtual int Execute();
    virtual int FormOutput();

    APIRequest* request;    // borrowed from the host
    APIResponse* response;  // borrowed from the host
    Json::Value errorInfo;  // payload sent with an error code
    Json::Value output;     // result sent on success
};

// "info": a picture's EXIF, IPTC and XMP metadata as label/value lists.
class Info : public ZuvavAzoduzAPIBase {
public:
    Info(APIRequest* request, APIResponse* response);
    ~Info() override;

protected:
    int ParseParams() override;
    int Execute() override;

private:
    std::string path;      // share path of the picture, decoded
    std::string fullPath;  // file-system path the host resolved it to
    int codePage = VLIBC_CODEPAGE_UTF8;  // code page of metadata text
};

// Entry handler of a method served by request class T, one instance per
// method in the module's table.
// The request object lives on this stack for one call: its constructor
// switches to the logged-in user, Run answers the call, and it is destroyed
// before anything is logged. A standard exception from the constructor or
// from Run ends as one log line at LOG_ERR and the handler returns normally;
// the response keeps whatever the phases had set. An exception outside the
// standard hierarchy goes on to the host untouched.
//
// Integrators match the log line by file and line: keep the statement below
// at line 75 of this file.
template <typename T>
void HandleRequest(APIRequest* request, APIResponse* response)
{
    try {
        T api(request, response);
        api.Run();
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "%s:%d Fatal Error: %s", __FILE_NAME__, __LINE__, e.what());
    }
}

// "list": a folder's pictures with their times and sizes.
class List : public ZuvavAzoduzAPIBase {
public:
    List(APIRequest* request, APIResponse* response);
    ~List() override;

protected:
    int ParseParams() override;
    int Execute() override;
    int FormOutput() override;

private:
    std::string folderPath;     // share path of the folder, decoded
    std::string dir;            // share path as the host resolved it
    std::string sortBy;         // passed on to the file service
    std::string sortDirection;  // passed on to the file service
    bool rw = false;            // the user may write in the folder
    bool indexed = false;       // the folder's share is indexed
    Json::Value list;           // names of the listed pictures
    Json::Value mtime;          // name -> modification time
    Json::Value size;           // name -> size in bytes
    Json::Value total;          // matching files in the folder, listed or not
    // The file service's reply, less what the listing took over. It goes
    // with this object, after SetSuccess has handed the answer over: freeing
    // a reply of thousands of entries is then off the answer's path.
    Json::Value serviceReply;
};

}  // namespace ZuvavAzoduz
}  // namespace VORNA
