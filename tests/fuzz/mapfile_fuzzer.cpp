// libFuzzer target for the mapfile reader: any bytes are either refused with a MapfileError or
// taken, and what is taken is a well-formed map that the writer writes and the reader reads
// back unchanged. Built and run by scripts/fuzz.

#include "mapfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "mapfile fuzzer: %s\n", what);
    std::abort();
}

// The map's own rules, counted again from its ranges.
void checkWellFormed(const Mapfile& mapfile)
{
    const RescueMap& map = mapfile.map;
    std::int64_t end = 0;
    std::int64_t bytes[blockStateCount] = {};
    std::int64_t areas[blockStateCount] = {};
    const std::vector<MapRange> ranges = map.ranges();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const MapRange& range = ranges[i];
        if (range.pos != end || range.size <= 0)
            fail("ranges do not follow each other");
        if (i > 0 && ranges[i - 1].state == range.state)
            fail("neighbours share a state");
        end = range.end();
        bytes[static_cast<std::size_t>(range.state)] += range.size;
        ++areas[static_cast<std::size_t>(range.state)];
    }
    if (end != map.size())
        fail("ranges do not end at the size");
    for (std::size_t i = 0; i < blockStateCount; ++i) {
        const auto state = static_cast<BlockState>(i);
        if (map.bytes(state) != bytes[i] || map.areas(state) != areas[i])
            fail("totals differ from the ranges");
    }
    if (mapfile.currentPos < 0 || mapfile.currentPos > map.size() || mapfile.currentPass < 1)
        fail("status out of range");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Mapfile mapfile;
    try {
        mapfile = mapfile::parse(text);
    } catch (const MapfileError& error) {
        if (error.line() < 0)
            fail("negative line number");
        return 0;
    }
    checkWellFormed(mapfile);

    const std::string written = mapfile::format(mapfile);
    Mapfile again;
    try {
        again = mapfile::parse(written);
    } catch (const MapfileError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        fail("a map we wrote was refused");
    }
    if (!(again == mapfile))
        fail("a map read back differs from the one written");
    if (mapfile::format(again) != written)
        fail("a map written twice differs");
    return 0;
}
