#include "run_rescue.h"

#include <stdexcept>
#include <string>

std::exception_ptr runRescue(
    Rescue& rescue, const Rescue::Settings& settings, std::stop_token stop, const RunHooks& hooks)
{
    rescue.setStopToken(stop);
    try {
        try {
            rescue.open(settings);
            if (hooks.opened)
                hooks.opened();
            bool more;
            do {
                more = rescue.step();
                if (hooks.afterStep)
                    hooks.afterStep();
            } while (more && !stop.stop_requested());
        } catch (const ReadLeftBehind&) {
            // The stop left the read under way in the kernel: the rescue ends without it, as
            // after the step before; one that had not opened yet has nothing to save.
            if (!rescue.isOpen())
                return nullptr;
        }
        if (hooks.finishing)
            hooks.finishing();
        rescue.finish();
    } catch (const std::exception& raised) {
        const std::string mapNotSaved = rescue.closeAfterError();
        if (mapNotSaved.empty())
            return std::current_exception();
        return std::make_exception_ptr(
            std::runtime_error(std::string(raised.what()) + " " + mapNotSaved));
    } catch (...) {
        rescue.closeAfterError();
        return std::current_exception();
    }
    return nullptr;
}
