// The pool of call processes of one serving loop (a server worker, the
// command-line host, a test): every call process the loop made, each in an
// explicit state, and the one API call served contained through them: in a
// call process that already holds the loaded modules, under the login
// user's identity and within the configuration's limits. The loop owns its
// pool; nothing of it is the process's.
//
// The states of a call process, changed only by CallPool::SetState, with
// the counts beside them:
//   starting  asked of the factory or being forked;
//   ready     waiting for a call: one for one call made ahead, or one kept
//             for a user between its calls;
//   serving   sent a call whose reply has not come back whole;
//   ending    killed (or reaped already) and left to be reaped off the
//             request path; it leaves the pool once reaped.
// A process goes starting -> ready -> serving, then back to ready (kept for
// a user, still as made) or on to ending; any state may go to ending.
//
// The policy, said here once (which method gets which process:
// call_policy.h):
// - A call process holds the loaded modules and the installed
//   configuration: it is forked from the caller, or, where the pool has a
//   factory (call_factory.h: the web server's workers), cloned from that
//   factory as the caller's child, so that nothing the caller held of other
//   requests is in it. It keeps no descriptor but its channel
//   (child_launch.h), and gets the configuration's call limits: CPU time,
//   address space, core dumps and wall-clock time. It may start threads,
//   never a process, nor leave its session; where the caller's control
//   group is delegated, it lives in one of its own, killed with it.
// - Unless the method may regain root, it runs with real, effective and
//   saved user and group ids and supplementary groups all the login user's,
//   and with no new privileges, before any module code runs.
// - A call that dies by a signal, runs over a limit or ends without a
//   reply is answered with the host's error 100 and one log line naming the
//   API, method, user and cause (call_end.h). The caller's identity never
//   changes, so nothing of one call's identity can reach the next.
// - A method that may regain root gets a process for one call: one made
//   ahead of need while the loop waits between requests (Tend) or for the
//   call before, which serves exactly that one call, so no process that
//   could regain root serves two calls; without one, the call makes its
//   own. One is made ahead only while such calls come: from the pool's
//   first one until the configuration's call_process_idle_seconds have
//   passed since its last, when the one waiting is ended. A call of an
//   unknown user and every call while the configuration keeps no call
//   processes get one too, made at the call with the user's identity.
//   Such a process sends a success as soon as SetSuccess has written it
//   (the outcome is final then), and the caller answers once that reply is
//   whole and checked: the process is ended at once, whatever it still
//   does, and reaped by the next tending, off the request path. One for a
//   method that may regain root waits after its reply to be ended, so that
//   the caller can read the memory its call used and, for some, the code
//   it ran (made_ahead_memory.h).
// - The other methods of one user share the process kept for that user,
//   which serves one call at a time, its CPU limit moved on by the call's
//   allowance before each: a fork costs a multiple of an "info" call, since
//   the new process must fault in every page of code it runs. It is
//   replaced whenever its ids, groups or no-new-privileges flag are no
//   longer exactly as made (read from /proc after every call), when it has
//   died or run over a limit, or when the configuration or the loaded
//   modules have changed since it was made. It ends after waiting the
//   configuration's call_process_idle_seconds for its user's next call, and
//   one that dies while it waits is reaped at once by a loop that tends its
//   pool.
// - A call process ends with _exit: nothing of the parent's (stdio buffers,
//   atexit handlers, static destructors) runs twice.
// - Use a pool from one thread only, the only one of its process at best: a
//   call process starts with everything the parent held when it forked. A
//   caller that reaps children with waitpid(-1) must leave these alone.
#pragma once

#include "refhost/contain/call_end.h"
#include "refhost/contain/call_factory.h"
#include "refhost/contain/call_policy.h"
#include "refhost/contain/child_setup.h"
#include "refhost/contain/dispatch.h"
#include "refhost/contain/forked_call_process.h"
#include "refhost/contain/process_check.h"
#include "refhost/contain/process_watch.h"
#include "refhost/unique_fd.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace refhost {

enum class CallProcessState { Starting, Ready, Serving, Ending };

// What a pool has done, and holds now.
struct CallPoolCounters {
    std::array<std::size_t, 4> inState {};  // processes now in each state
    unsigned long long started = 0;         // processes asked for
    unsigned long long calls = 0;           // calls sent to one
    unsigned long long ended = 0;           // processes gone from the pool
    std::size_t madeAheadBytes = 0;         // the memory the last one made ahead makes ready
    std::size_t madeAheadCodeBytes = 0;     // the code it maps in
};

class CallPool {
public:
    CallPool() = default;
    // Ends every call process of the pool, and its factory.
    ~CallPool();
    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // From here on its call processes come from a factory started from
    // start, started when the first one is needed rather than at once: a
    // loop that never serves a contained call never holds one. A factory
    // left without call processes of the pool's, and without calls for the
    // configuration's call_process_idle_seconds, is ended (Tend) and made
    // again at the next call.
    void UseFactory(const CallFactoryStart& start);

    // Runs the call contained, as above, and returns its reply (reply.h) as
    // the call process sent it: the text is checked in one pass (reply_check.h:
    // strict JSON, the envelope's exact shape) and passed on unchanged; a
    // reply that fails the check is answered with the host's error 100 and
    // logged. When file is given, it receives the descriptor the call handed
    // over with PassFileToCaller (left invalid when it handed none). A call
    // the registry would refuse, or of a method only a caller side may ask
    // for, runs nothing of a module's and is answered without a process. A
    // method with a caller side (call_policy.h) runs that side here, around
    // the contained calls it makes. Throws std::invalid_argument when params
    // is neither null nor an object.
    CallReply Run(const CallRequest& call, UniqueFd* file = nullptr);

    // For a loop between requests: reaps the processes that ended, ends
    // those kept that waited too long or were made for another
    // configuration, and makes the process for one call ahead when there is
    // none and such calls came lately, or ends the one waiting when they no
    // longer come. Returns the milliseconds until the next process waiting
    // will have waited that long, -1 when none waits: the longest the loop
    // should wait before it tends again.
    int Tend();

    // The descriptor a loop waits on: readable when a process of the pool
    // has ended (process_watch.h); -1 when it cannot be made.
    int WatchFd() { return watch_.Fd(); }

    // Ends the processes kept for users; each is made anew on its user's
    // next call.
    void EndKeptProcesses();

    const CallPoolCounters& counters() const { return counters_; }

private:
    using Clock = std::chrono::steady_clock;

    struct Member {
        CallProcessUse use;
        std::string user;  // of KeptForUser
        CallProcessState state = CallProcessState::Starting;
        std::unique_ptr<ForkedCallProcess> process;  // null while starting, and when that failed
        UniqueFd status;           // of KeptForUser: its /proc status (process_check.h)
        MadeIdentity identity;     // of KeptForUser
        Clock::time_point lastUse = Clock::now();
        std::size_t anonymousAtStart = 0;  // of ForOneCall: its parent's, which it started with
        pid_t image = -1;          // of ForOneCall: the process it is a clone of
    };

    // The one place a process's state changes, its counts with it.
    void SetState(Member& member, CallProcessState next);

    CallReply ServeContained(const CallRequest& call, UniqueFd* file, bool internalAllowed);
    CallReply ServeForOneCall(const CallRequest& call, UniqueFd* file);
    CallReply ServeOneCallAsUser(const CallRequest& call, UniqueFd* file);
    CallReply ServeKept(const CallRequest& call, const UserConfig& user, UniqueFd* file);
    // The answer of the call sent to member, a process for one call, which
    // is ended after it.
    CallReply FinishOneCall(Member& member, const CallRequest& call, UniqueFd* file);

    // A new process of plan, ready; null (logged for call, naming the
    // channel's purpose) when it cannot be made.
    Member* Launch(const CallRequest& call, const char* purpose, const CallProcessPlan& plan);
    // Starts a call process of plan joined to this one by a socket pair:
    // through the factory when there is one, else forked from this process;
    // its pid (a child of this process either way) with this end in
    // parentEnd, or -1 (logged).
    pid_t StartCallProcess(const CallRequest& call, const char* purpose, UniqueFd& parentEnd,
                           const CallProcessPlan& plan);
    // The ready one of use (and user) made for the configuration and the
    // modules of this moment, if any; one made for others is ended.
    Member* CurrentReady(CallProcessUse use, const std::string& user = std::string());
    // Sends call: serving, or ending (logged) when that fails.
    bool Send(Member& member, const CallRequest& call);
    void EndNow(Member& member);
    void EndLater(Member& member);
    // Whether a call of a method that may regain root came within the
    // configuration's idle time.
    bool OneCallsCame(Clock::time_point now) const;
    // Makes the process for one call ahead when such calls came lately and
    // none is ready and current.
    void MakeReadyAhead();
    // The process this one's call processes are clones of: the factory, or
    // this process where the pool has none.
    pid_t Image() const;
    // Whether the code the call of member ran is read before it is ended.
    bool ReadsCodeOf(const Member& member) const;
    // Learns the code the call of member, which served it, ran.
    void LearnCode(const Member& member);
    // The code ranges of one made ahead now: those learnt from the clones
    // of the image it comes from.
    AddressRanges CodeAhead() const;
    // Reaps those ending that have ended; lets those reaped leave the pool.
    void Reap();
    void Sweep();

    std::list<Member> members_;
    CallPoolCounters counters_;
    ProcessWatch watch_;
    std::unique_ptr<CallFactory> factory_;
    std::size_t madeAheadNeed_ = 0;  // learnt: the bytes a call made ahead uses
    AddressRanges code_;             // learnt: the code those calls ran, in clones of codeImage_
    pid_t codeImage_ = -1;
    unsigned long long codeReads_ = 0;  // the processes code_ was read from
    bool oneCallServed_ = false;     // a process for one call served one
    Clock::time_point lastOneCall_;  // the last time one was sent its call
    Clock::time_point lastCall_ = Clock::now();  // the last time any was sent one
};

}  // namespace refhost
