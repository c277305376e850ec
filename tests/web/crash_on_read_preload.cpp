// Preloaded into the web server for the browser tests: a picture whose name
// holds "crash-on-read" kills the process that opens it with the metadata
// library (SIGSEGV), as a crafted file that crashes the library would. Every
// other picture is opened by the library as usual.
#include <exiv2/exiv2.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// The file a /proc/self/fd/N name stands for; other names as they are.
std::string FileBehind(const std::string& path)
{
    if (path.rfind("/proc/self/fd/", 0) != 0) {
        return path;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : path;
}

}  // namespace

namespace Exiv2 {

Image::AutoPtr ImageFactory::open(BasicIo::AutoPtr io)
{
    using Open = Image::AutoPtr (*)(BasicIo::AutoPtr);
    static const Open real =
        reinterpret_cast<Open>(dlsym(RTLD_NEXT, "_ZN5Exiv212ImageFactory4openESt8auto_ptrINS_7BasicIoEE"));
    if (io.get() != nullptr && FileBehind(io->path()).find("crash-on-read") != std::string::npos) {
        raise(SIGSEGV);
    }
    return real(io);
}

}  // namespace Exiv2
