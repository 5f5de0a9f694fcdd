#pragma once

#include <algorithm>
#include <cmath>
#include <iterator>

// What every benchmark here gives of its rounds: the least, the figure least disturbed by other
// work on the machine, and the median, the usual one. Both need a few rounds to mean anything.
namespace statistics {

// The fewest rounds a benchmark runs, whatever it is asked for.
constexpr int minimumRounds = 5;

// The middle value of values (a std::vector<double> or QList<double>), the mean of the two
// middle ones for an even count; NaN for none, which prints as "nan".
template <typename Values>
double median(Values values)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto middle = std::size(values) / 2;
    return std::size(values) % 2 ? double(values[middle])
                                 : (double(values[middle - 1]) + double(values[middle])) / 2;
}

// The least of values; NaN for none.
template <typename Values>
double least(const Values& values)
{
    if (values.empty())
        return NAN;
    return double(*std::min_element(values.begin(), values.end()));
}

} // namespace statistics
