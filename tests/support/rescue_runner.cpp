// A rescue as a process of its own, for tests that kill it at chosen moments and start it again.
//
//   ombrix_rescue_runner SOURCE COPY BLOCK_SIZE [--afresh] [--other-source] [--stop-after STEPS]
//                        [--pause MS]
//
// Goes on from the copy's map when there is one (unless --afresh; with --other-source it fills
// the map's holes from SOURCE, another copy of the same data) and runs the rescue to its end,
// or stops after STEPS steps as a click on Stop would (the map is saved then). A pause after
// every step makes a rescue as slow as a test wants, whatever the kernel's cache makes of the
// source's reads, so that a test can stop or kill it at a chosen moment. It tells the test
// on standard output, one line each, flushed at once so that a kill loses no line written:
//   opened RESUMED RESCUED_AT_START   RESUMED is 1 when it went on from a map
//   read POSITION                     after every step: the offset the step read at
//   finishing                         before the map's last save
//   done                              after it
// An error is one sentence on standard error and exit status 1.

#include "io_error.h"
#include "mapfile.h"
#include "rescue.h"
#include "run_rescue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

namespace {

int usage()
{
    std::fputs(
        "usage: ombrix_rescue_runner SOURCE COPY BLOCK_SIZE [--afresh] [--stop-after STEPS]\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    Rescue::Settings settings;
    settings.sourcePath = argv[1];
    settings.copyPath = argv[2];
    settings.blockSize = std::atoi(argv[3]);
    long long stopAfter = -1;
    std::chrono::milliseconds pause {0};
    for (int i = 4; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--afresh") {
            settings.resume = false;
            settings.replaceCopy = true;
        } else if (option == "--other-source")
            settings.otherSource = true;
        else if (option == "--stop-after" && i + 1 < argc)
            stopAfter = std::atoll(argv[++i]);
        else if (option == "--pause" && i + 1 < argc)
            pause = std::chrono::milliseconds(std::atoll(argv[++i]));
        else
            return usage();
    }

    // The shipped loop, told through its hooks where it stands.
    Rescue rescue;
    std::stop_source stop;
    long long steps = 0;
    RunHooks hooks;
    hooks.opened = [&] {
        std::printf("opened %d %lld\n", rescue.resumed() ? 1 : 0,
            static_cast<long long>(rescue.rescuedAtStart()));
        std::fflush(stdout);
    };
    hooks.afterStep = [&] {
        std::printf("read %lld\n", static_cast<long long>(rescue.snapshot().position));
        std::fflush(stdout);
        if (++steps == stopAfter)
            stop.request_stop();
        else if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    };
    hooks.finishing = [] {
        std::puts("finishing");
        std::fflush(stdout);
    };
    if (const std::exception_ptr error = runRescue(rescue, settings, stop.get_token(), hooks)) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& raised) {
            std::fprintf(stderr, "%s\n", raised.what());
        }
        return 1;
    }
    std::puts("done");
    return 0;
}
