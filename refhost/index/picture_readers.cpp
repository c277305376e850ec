#include "refhost/index/picture_readers.h"

#include "refhost/contain/call_encoding.h"
#include "refhost/contain/channel.h"
#include "refhost/contain/child_setup.h"
#include "refhost/pictures/clip_file.h"
#include "refhost/pictures/picture_file.h"
#include "refhost/text/utf8.h"
#include "refhost/log_line.h"

#include <exiv2/exiv2.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace refhost {
namespace index {

namespace {

using Clock = std::chrono::steady_clock;

// Pictures sent to a reader before it answers the first.
const std::size_t kPicturesAhead = 3;

// The job of a file named as a clip; any other job is "{}".
const char kClipJob[] = "{\"clip\":true}";

// An answer is one of these bytes and then the fields' record
// (EncodeFields) or why the picture cannot be read.
const char kFieldsAnswer = 'F';
const char kErrorAnswer = 'E';

std::string FieldsAnswer(const PictureFields& fields)
{
    return kFieldsAnswer + EncodeFields(fields);
}

std::string ErrorAnswer(const std::string& why)
{
    return kErrorAnswer + why;
}

// More than any honest answer (PictureFields caps its texts).
const unsigned long long kMaxAnswerBytes = 256u << 10;

// The lowest I/O priority: the idle class, served when no one else reads.
const int kIoprioClassIdle = 3;
const int kIoprioClassShift = 13;
const int kIoprioWhoProcess = 1;

// Files up to this size are read whole into a buffer the reader keeps;
// larger ones are mapped, so that only the parts the metadata library looks
// at are read. Reading costs less than mapping and unmapping a small file.
const std::size_t kMostReadWhole = 256u << 10;

// A file's bytes, read or mapped (unmapped when it goes).
class PictureBytes {
public:
    PictureBytes(int fd, std::size_t size, std::vector<unsigned char>& buffer) : size_(size)
    {
        if (size <= kMostReadWhole) {
            buffer.resize(size);
            std::size_t done = 0;
            while (done < size) {
                const ssize_t n = pread(fd, buffer.data() + done, size - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    error_ = std::string("cannot read the file: ") + std::strerror(errno);
                    return;
                }
                if (n == 0) {
                    // Cut short since its size was taken: the metadata
                    // library sees what there is.
                    size_ = done;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            data_ = buffer.data();
            return;
        }
        void* at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            error_ = std::string("cannot map the file: ") + std::strerror(errno);
            return;
        }
        mapped_ = true;
        data_ = static_cast<const unsigned char*>(at);
    }
    ~PictureBytes()
    {
        if (mapped_) {
            munmap(const_cast<unsigned char*>(data_), size_);
        }
    }
    PictureBytes(const PictureBytes&) = delete;
    PictureBytes& operator=(const PictureBytes&) = delete;
    // Null when the file could be neither read nor mapped (Error says why)
    // or is empty now.
    const unsigned char* Data() const { return size_ > 0 ? data_ : nullptr; }
    std::size_t Size() const { return size_; }
    const std::string& Error() const { return error_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_;
    bool mapped_ = false;
    std::string error_;
};

// The answer for the picture behind fd: its fields, or why it has none.
// buffer: where a small file is read, kept from picture to picture.
std::string ReadOne(int fd, int codePage, std::vector<unsigned char>& buffer)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return ErrorAnswer("not a regular file");
    }
    if (info.st_size == 0) {
        return ErrorAnswer("empty file");
    }
    const PictureBytes bytes(fd, static_cast<std::size_t>(info.st_size), buffer);
    if (bytes.Data() == nullptr) {
        return ErrorAnswer(bytes.Error().empty() ? "empty file" : bytes.Error());
    }
    const unsigned char* const data = bytes.Data();
    const std::size_t size = bytes.Size();
    const std::string other = OtherPictureType(data, size);
    if (!other.empty()) {
        // Formats the library does not read: known by type, without fields.
        PictureFields fields;
        fields.type = other;
        return FieldsAnswer(fields);
    }
    try {
        Exiv2::BasicIo::AutoPtr io(
            std::make_unique<Exiv2::MemIo>(data, static_cast<long>(size)).release());
        Exiv2::Image::AutoPtr image = ReadPictureFrom(std::move(io));
        if (image.get() == nullptr) {
            return ErrorAnswer("not a picture the metadata library reads");
        }
        PictureFields fields = ReadPictureFields(*image, codePage);
        const std::string isoMedia = IsoMediaType(data, size);
        if (!isoMedia.empty()) {
            fields.type = isoMedia;
        }
        return FieldsAnswer(fields);
    } catch (const Exiv2::AnyError& e) {
        return ErrorAnswer(e.what());
    } catch (const std::exception& e) {
        return ErrorAnswer(e.what());
    }
}

// The answer for the clip behind fd, read with the video libraries.
std::string ReadClip(int fd)
{
    const ClipContainer container = ContainerOfClipBytes(fd);
    if (container == ClipContainer::None) {
        return ErrorAnswer("not a clip the index reads");
    }
    const ClipFacts facts = ReadClipFacts(fd, container);
    if (!facts.error.empty()) {
        return ErrorAnswer(facts.error);
    }
    return FieldsAnswer(ClipFields(facts, ClipContentType(fd, container)));
}

// Waits for one whole frame with its descriptor; false when the channel
// closes or sends what no indexer sends.
bool ReceiveJob(int channel, ReceivedFrame& received)
{
    received = ReceivedFrame();
    while (!IsWholeFrame(received.frame)) {
        pollfd fd = {channel, POLLIN, 0};
        if (poll(&fd, 1, -1) < 0 && errno != EINTR) {
            return false;
        }
        if (!ReadSome(channel, received)) {
            return false;
        }
    }
    return received.file.IsValid();
}

// A reader's error text as the indexer keeps it: UTF-8 without controls,
// cut short; "unreadable" for anything else.
std::string CheckedError(std::string text)
{
    if (text.size() > 200) {
        text.resize(200);
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
            text.pop_back();
        }
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
            text.pop_back();
        }
    }
    const bool plain = !text.empty() && IsValidUtf8(text.data(), text.size()) &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                       });
    return plain ? text : "unreadable";
}

std::string EndedHow(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU) {
            return "the reader ran out of CPU time";
        }
        return "the reader was killed by signal " + std::to_string(signal);
    }
    return "the reader exited with status " + std::to_string(WEXITSTATUS(status)) +
           " without an answer";
}

}  // namespace

struct PictureReaders::Reader {
    pid_t pid = -1;
    UniqueFd socket;
    // The pictures sent and not yet answered, in the order they are read;
    // the first is being read, since deadline.
    std::deque<ReadJob> sent;
    Clock::time_point deadline;
    ReceivedFrame received;
};

ReaderPlan PlanReaders(const HostConfig& config)
{
    ReaderPlan plan;
    plan.count = config.index.readers;
    if (plan.count == 0) {
        plan.count = std::max(1u, std::thread::hardware_concurrency());
    }
    plan.uid = config.index.readerUid;
    plan.gid = config.index.readerGid;
    plan.limits = config.callLimits;
    plan.codePage = config.codepage;
    return plan;
}

PictureReaders::PictureReaders(const ReaderPlan& plan) : plan_(plan)
{
    for (unsigned i = 0; i < std::max(1u, plan.count); ++i) {
        readers_.push_back(std::make_unique<Reader>());
    }
}

PictureReaders::~PictureReaders()
{
    for (const std::unique_ptr<Reader>& reader : readers_) {
        if (reader->pid > 0) {
            kill(reader->pid, SIGKILL);
            waitpid(reader->pid, nullptr, 0);
        }
    }
}

void PictureReaders::Start(Reader& reader)
{
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        LOG_LINE(LOG_ERR, "cannot make a picture reader's socket: %s", std::strerror(errno));
        return;
    }
    UniqueFd parentEnd(sockets[0]);
    UniqueFd childEnd(sockets[1]);
    const pid_t parent = getpid();
    std::unique_lock<std::mutex> others;
    if (beforeFork) {
        others = beforeFork();
    }
    const pid_t pid = fork();
    if (pid < 0) {
        LOG_LINE(LOG_ERR, "cannot start a picture reader: %s", std::strerror(errno));
        return;
    }
    if (pid == 0) {
        (void)setpriority(PRIO_PROCESS, 0, 19);
        (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
        // The reader identity where this process may take it; else its own.
        UserConfig reader;
        reader.name = "picture reader";
        reader.uid = geteuid() == 0 ? plan_.uid : geteuid();
        reader.gid = geteuid() == 0 ? plan_.gid : getegid();
        reader.groups = {reader.gid};
        // The CPU limit's soft part is moved by the reader itself before
        // each picture (ServePictureReads), under no hard limit; the wall
        // clock bounds a reader that raises it further.
        ChildContainment containment;
        containment.limits = plan_.limits;
        containment.cpuHardLimit = RLIM_INFINITY;
        containment.user = &reader;
        PrepareCallProcess(containment, parent, childEnd.Get());
        ServePictureReads(childEnd.Get(), plan_);
    }
    reader.pid = pid;
    reader.socket = std::move(parentEnd);
    reader.sent.clear();
}

void PictureReaders::StartClock(Reader& reader)
{
    reader.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(plan_.limits.wallSeconds));
}

void PictureReaders::Send(Reader& reader, ReadJob job)
{
    if (reader.sent.empty()) {
        StartClock(reader);
    }
    if (!SendFrame(reader.socket.Get(), Frame(job.clip ? kClipJob : "{}"), job.file.Get())) {
        // The reader is gone; Read learns why from its socket's end.
        shutdown(reader.socket.Get(), SHUT_RDWR);
    }
    // Kept open until answered: a reader that fails hands it on.
    reader.sent.push_back(std::move(job));
}

void PictureReaders::Finish(Reader& reader, ReadResult result,
                            const std::function<void(ReadResult)>& done)
{
    result.id = reader.sent.front().id;
    reader.sent.pop_front();
    if (!reader.sent.empty()) {
        StartClock(reader);  // the reader went on to the next at once
    }
    done(std::move(result));
}

void PictureReaders::Fail(Reader& reader, const std::string& cause, bool outOfTime,
                          const std::function<void(ReadResult)>& done, std::deque<ReadJob>& waiting)
{
    if (reader.pid > 0) {
        kill(reader.pid, SIGKILL);
        waitpid(reader.pid, nullptr, 0);
    }
    reader.pid = -1;
    reader.socket.Reset();
    ReadResult result;
    result.error = cause;
    result.outOfTime = outOfTime;
    result.id = reader.sent.front().id;
    reader.sent.pop_front();
    // Those it had not begun go to another reader.
    while (!reader.sent.empty()) {
        waiting.push_front(std::move(reader.sent.back()));
        reader.sent.pop_back();
    }
    reader.received = ReceivedFrame();
    done(std::move(result));
}

bool PictureReaders::Answer(Reader& reader, const std::string& text,
                            const std::function<void(ReadResult)>& done, std::deque<ReadJob>& waiting)
{
    // A failure report always begins so (call_encoding.h); only then is it
    // parsed as one.
    static const std::string kFailurePrefix = "{\"failed\":";
    if (text.compare(0, kFailurePrefix.size(), kFailurePrefix) == 0 &&
        ReadFailure(text.data(), text.data() + text.size())) {
        Fail(reader, "the reader ran out of memory or could not be contained", false, done, waiting);
        return false;
    }
    ReadResult result;
    if (!text.empty() && text[0] == kErrorAnswer) {
        result.error = CheckedError(text.substr(1));
    } else if (std::optional<PictureFields> fields =
                   !text.empty() && text[0] == kFieldsAnswer ? DecodeFields(text.data() + 1, text.size() - 1)
                                                             : std::nullopt) {
        result.read = true;
        result.fields = std::move(*fields);
    } else {
        Fail(reader, "the reader's answer is malformed", false, done, waiting);
        return false;
    }
    Finish(reader, std::move(result), done);
    return true;
}

void PictureReaders::Read(const NextJob& next, const std::function<void(ReadResult)>& done)
{
    // Jobs handed back by a reader that failed before it began them, then
    // those next gives.
    std::deque<ReadJob> waiting;
    bool nextDone = false;
    const auto more = [&] {
        if (waiting.empty() && !nextDone) {
            if (std::optional<ReadJob> job = next()) {
                waiting.push_back(std::move(*job));
            } else {
                nextDone = true;
            }
        }
        return !waiting.empty();
    };
    for (;;) {
        for (const std::unique_ptr<Reader>& reader : readers_) {
            if (!more()) {
                break;
            }
            if (reader->pid < 0) {
                Start(*reader);
                if (reader->pid < 0) {
                    continue;
                }
            }
            // A few ahead, so that a reader never waits for this process
            // between two pictures.
            while (reader->sent.size() < kPicturesAhead && more()) {
                Send(*reader, std::move(waiting.front()));
                waiting.pop_front();
            }
        }
        std::vector<pollfd> fds;
        std::vector<Reader*> polled;
        Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
        for (const std::unique_ptr<Reader>& reader : readers_) {
            if (!reader->sent.empty()) {
                fds.push_back({reader->socket.Get(), POLLIN, 0});
                polled.push_back(reader.get());
                wake = std::min(wake, reader->deadline);
            }
        }
        if (polled.empty()) {
            if (!more()) {
                return;
            }
            // No reader could be started: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(timeout.count(), 0) + 1));
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Reader& reader = *polled[i];
            if (fds[i].revents != 0) {
                if (!ReadSome(reader.socket.Get(), reader.received)) {
                    // Killed in case it closed its socket and lives on; one
                    // that ended already keeps its own status.
                    int status = 0;
                    const pid_t pid = reader.pid;
                    reader.pid = -1;
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    const bool outOfCpu = WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU;
                    Fail(reader, reader.received.tooLarge ? "the reader answered too much" : EndedHow(status),
                         !reader.received.tooLarge && outOfCpu, done, waiting);
                    continue;
                }
                // Answers to pictures sent ahead may come together.
                bool alive = true;
                while (alive && !reader.sent.empty()) {
                    std::string& bytes = reader.received.frame;
                    if (bytes.size() >= 8 && FrameLength(bytes) > kMaxAnswerBytes) {
                        Fail(reader, "the reader answered too much", false, done, waiting);
                        alive = false;
                        break;
                    }
                    if (bytes.size() < 8 || bytes.size() < 8 + FrameLength(bytes)) {
                        break;
                    }
                    const std::size_t length = 8 + static_cast<std::size_t>(FrameLength(bytes));
                    const std::string text = bytes.substr(8, length - 8);
                    bytes.erase(0, length);
                    alive = Answer(reader, text, done, waiting);
                }
                if (alive && reader.sent.empty() && !reader.received.frame.empty()) {
                    // An answer no picture asked for: the reader is not trusted further.
                    kill(reader.pid, SIGKILL);
                    waitpid(reader.pid, nullptr, 0);
                    reader.pid = -1;
                    reader.socket.Reset();
                    reader.received = ReceivedFrame();
                }
            } else if (Clock::now() >= reader.deadline) {
                Fail(reader, "the reader took longer than the wall-clock limit", true, done, waiting);
            }
        }
    }
}

void ServePictureReads(int channel, const ReaderPlan& plan)
{
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    ReceivedFrame received;
    std::vector<unsigned char> buffer;
    while (ReceiveJob(channel, received)) {
        // This picture's CPU time from now: the soft limit may be raised
        // up to the hard one without privilege, so the reader moves it
        // itself rather than wait for a process allowed to move another's.
        timespec used {};
        if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0) {
            (void)SetLimit(RLIMIT_CPU, static_cast<rlim_t>(used.tv_sec) + 1 + plan.limits.cpuSeconds,
                           RLIM_INFINITY);
        }
        if (plan.beforeRead) {
            plan.beforeRead(channel, received.file.Get());
        }
        const bool clip = received.frame.size() > 8 && received.frame.compare(8, std::string::npos, kClipJob) == 0;
        const std::string answer =
            clip ? ReadClip(received.file.Get()) : ReadOne(received.file.Get(), plan.codePage, buffer);
        received.file.Reset();
        if (!SendFrame(channel, Frame(answer), -1)) {
            break;
        }
    }
    _exit(0);
}

}  // namespace index
}  // namespace refhost
