#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <stdexcept>

// A text that was expected to be a whole number and is not.
class ConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Leading blanks, then an optional sign and decimal digits, or a hexadecimal number after "$",
// "x" or "0x", within the 32-bit signed range. Anything else (an empty text, trailing blanks)
// is no integer.
std::optional<int> tryStrToInt(QStringView text);

// As tryStrToInt, raising ConversionError when the text is no integer.
int strToInt(QStringView text);
