// The processes that read pictures for the metadata index. Each is forked
// from the indexer and contained before it reads a byte: every descriptor
// but its socket closed, every id dropped to the index's reader identity
// (or kept, when the indexer is not root and cannot drop them), no new
// privileges, the call limits' address space, a CPU limit the reader moves
// before each picture, the lowest CPU and I/O priority, an end together
// with the indexer. It is handed each picture as a descriptor the indexer
// opened, reads it with the metadata library and answers its fields as one
// frame (refhost/contain/channel.h). A reader that crashes, hangs past the
// wall-clock limit, runs out of CPU time or memory, or answers anything but
// well-formed fields has its picture marked unreadable, is ended and is
// replaced; the reading goes on.
#pragma once

#include "refhost/config/host_config.h"
#include "refhost/index/picture_fields.h"
#include "refhost/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace refhost {
namespace index {

struct ReadJob {
    long long id = 0;   // the caller's, given back with the result
    UniqueFd file;      // the picture, opened for reading
    bool clip = false;  // named as a clip: read as one
};

struct ReadResult {
    long long id = 0;
    bool read = false;  // false: unreadable, error says why
    std::string error;
    // Unreadable because the reader ran out of its wall-clock or CPU time,
    // which a loaded machine may cause: worth a try again later.
    bool outOfTime = false;
    PictureFields fields;
};

struct ReaderPlan {
    unsigned count = 1;
    uid_t uid = 65534;
    gid_t gid = 65534;
    CallLimits limits;
    int codePage = 42;
    // Runs in the reader before each picture is read: for tests that make
    // a reader crash, hang or answer nonsense. Unset in the server.
    std::function<void(int channel, int picture)> beforeRead;
};

// The plan for config: its reader identity and count (0: one per core),
// the call limits and the code page.
ReaderPlan PlanReaders(const HostConfig& config);

class PictureReaders {
public:
    explicit PictureReaders(const ReaderPlan& plan);
    ~PictureReaders();
    PictureReaders(const PictureReaders&) = delete;
    PictureReaders& operator=(const PictureReaders&) = delete;

    // When set, what it returns is held across each fork of a reader: a
    // lock that keeps the process's other threads from holding one the
    // new reader would inherit locked.
    std::function<std::unique_lock<std::mutex>()> beforeFork;

    // Reads the picture of every job that next gives until it gives none,
    // several side by side, and hands each result to done as it comes (in
    // no set order). next is asked for a job whenever a reader can take
    // one, so that jobs are made (their files opened) while the readers
    // read. Returns when all are done.
    using NextJob = std::function<std::optional<ReadJob>()>;
    void Read(const NextJob& next, const std::function<void(ReadResult)>& done);

private:
    struct Reader;
    void Start(Reader& reader);
    // The wall-clock limit of the picture the reader begins now.
    void StartClock(Reader& reader);
    void Send(Reader& reader, ReadJob job);
    // The answer to the first picture sent.
    void Finish(Reader& reader, ReadResult result, const std::function<void(ReadResult)>& done);
    // Takes one answer's text; false when it failed the reader.
    bool Answer(Reader& reader, const std::string& text, const std::function<void(ReadResult)>& done,
                std::deque<ReadJob>& waiting);
    // Ends the reader: its first picture unreadable for cause (outOfTime:
    // a time limit ended it), the others back to waiting.
    void Fail(Reader& reader, const std::string& cause, bool outOfTime,
              const std::function<void(ReadResult)>& done, std::deque<ReadJob>& waiting);

    ReaderPlan plan_;
    std::vector<std::unique_ptr<Reader>> readers_;
};

// In a new reader process: serves pictures on channel until it closes.
[[noreturn]] void ServePictureReads(int channel, const ReaderPlan& plan);

}  // namespace index
}  // namespace refhost
