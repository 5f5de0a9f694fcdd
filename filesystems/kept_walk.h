#pragma once

#include "child_walk.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

// One ombrix-walk kept for the looks of a rescue, which takes them one after the other: starting
// the walk program (loading The Sleuth Kit and the libraries it pulls in) costs several times
// what a look at a copy under way costs, and a rescue looks again and again. Its safety is the
// one-shot child's, look by look: a look that runs past its time limit, is stopped or crashes
// the child costs that look alone (the child is killed or reaped, and the next look starts
// another); each look may use its own processor time (walk_limits); the child dies with the
// thread that started it, so a look asked for from another thread starts another child; and it
// leaves by itself once it has taken walk_limits::looksPerWalk looks, or none has come for
// walk_limits::idleSeconds.
// The requests go to the child's standard input as its command line's arguments, each ended by
// a NUL byte, and the request by another; it answers with the lines of that walk and then the
// line walkAnswerEnd.
// One look at a time: the object is not for several threads at once.
class KeptWalk
{
public:
    KeptWalk() = default;
    KeptWalk(const KeptWalk&) = delete;
    KeptWalk& operator=(const KeptWalk&) = delete;
    // Kills the child, if there is one.
    ~KeptWalk();

    // As runInChild (without input on descriptor 3), in the kept child: one is started when
    // there is none, or the last one has ended, was killed or was started by another thread or
    // for another time limit. A child that left before it took the request (it had been idle
    // too long, or had taken its share of looks) is replaced, and the request sent again, once.
    ChildEnding run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
        const std::function<void(std::string_view)>& takeLine, std::stop_token stop = {});

    // How many children it has started.
    int starts() const { return starts_; }
    // The child now kept, or -1.
    pid_t child() const { return child_; }

private:
    void start(std::int64_t processorSeconds);
    // Kills the child (or only reaps it, when it has ended) and returns its status.
    int end(bool kill);

    pid_t child_ = -1;
    int socket_ = -1; // this side of the child's standard input and output
    std::thread::id startedBy_;
    std::int64_t processorSeconds_ = 0;
    int starts_ = 0;
};
