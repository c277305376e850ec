// Where call processes come from in a serving process: a factory, a fresh
// program image that never served a request. A call process forked from
// the serving process itself would start with a copy of everything that
// process ever held: other users' passwords from their logins, their
// session tokens, the password hashes of the configuration. One that the
// factory starts holds the configuration without its password hashes, the
// loaded modules, and nothing of any request.
//
// The factory is the program started again (exec) in a mode of its own,
// given the configuration text (password hashes taken out) and what else
// it needs on its channel; it then forks each call process it is asked for
// as a child of the serving process (clone with CLONE_PARENT), so that the
// serving process waits for it, reaps it and watches it as it would its own
// fork. It asks nothing of the child's plan but its kind and user: a call
// reaches the call process on the process's own channel, never through the
// factory.
//
// A pool without a factory (the command-line host's, a test's) forks its
// call processes itself (call_pool.h).
#pragma once

#include "refhost/contain/child_setup.h"
#include "refhost/contain/dispatch.h"
#include "refhost/unique_fd.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace refhost {

// How to start the factory: the program and its arguments, and the text
// handed to it on its channel (the program's own affair).
struct CallFactoryStart {
    std::string program;
    std::string name;  // its argv[0], what process listings show
    std::vector<std::string> arguments;
    std::string setup;
};

// The serving process's side: the factory's pid and its channel. Ending
// it (destroying it) ends the factory.
class CallFactory {
public:
    explicit CallFactory(CallFactoryStart start);
    ~CallFactory();
    CallFactory(const CallFactory&) = delete;
    CallFactory& operator=(const CallFactory&) = delete;

    // Starts the factory; false (logged) when it cannot be started.
    bool Start();

    // Asks the factory for a call process of plan with childEnd as its end
    // of the channel: its pid (a child of this process) or -1, logged for
    // call. Started when it is not running, and again, once, when it is
    // found gone.
    pid_t StartProcess(const CallRequest& call, const CallProcessPlan& plan, int childEnd);

    // Ends the factory, if it runs; StartProcess starts it again.
    void Stop();

    // The factory's pid, -1 while it is not started.
    pid_t pid() const { return pid_; }

private:
    static void End(pid_t pid);

    CallFactoryStart start_;
    pid_t pid_ = -1;
    UniqueFd channel_;
};

// The factory's side, in the program started for it: the descriptor of its
// channel, where the setup text arrives first.
constexpr int kCallFactoryChannel = 3;

// The setup text the factory was started with; false when the channel
// ends before it.
bool ReceiveCallFactorySetup(std::string& setup);

// Serves requests for call processes on the channel until it ends (the
// serving process is gone), for the serving process that started it.
[[noreturn]] void ServeCallFactory();

}  // namespace refhost
