#include "settings_file.h"

#include "file_record.h"
#include "integer_conversion.h"
#include "io_error.h"
#include "text_file_record.h"

#include <QDir>

#include <string>

namespace settings_file {

namespace {

// Bound to the relative name, so every open resolves it against the working folder of that
// moment: the settings stay where the program was started.
TextFileRecord cfgFile;

// The sentence of a settings failure, with the folder the relative name resolved in.
std::string inWorkingFolder(const std::string& message)
{
    return message + " (in the folder " + QDir::currentPath().toStdString() + ")";
}

} // namespace

void load(const std::function<void(const QString&)>& setDestination,
    const std::function<void(int)>& setBlockCount,
    const std::function<void(const Option&)>& setOption)
{
    cfgFile.bind(fileName);
    if (!fileExists(fileName))
        return;
    try {
        cfgFile.openRead();
    } catch (const IoError& error) {
        throw IoError(error.code(), inWorkingFolder(error.what()));
    }
    // A line that cannot be read leaves its setting as it was.
    if (const IoResult<std::string> line = cfgFile.readLine(); !line.failed())
        setDestination(QString::fromLocal8Bit(line.value));
    if (const IoResult<std::string> line = cfgFile.readLine(); !line.failed()) {
        const QString text = QString::fromLocal8Bit(line.value);
        const auto count = tryStrToInt(text);
        if (!count)
            throw ConversionError(inWorkingFolder("The block count \"" + line.value + "\" in \""
                + fileName + "\" is not a whole number."));
        setBlockCount(*count);
    }
    while (!cfgFile.atEndOfText()) {
        const IoResult<std::string> line = cfgFile.readLine();
        if (line.failed())
            continue;
        const QString text = QString::fromLocal8Bit(line.value);
        const auto equals = text.indexOf(QLatin1Char('='));
        if (equals > 0 && setOption)
            setOption({text.left(equals).trimmed(), text.mid(equals + 1).trimmed()});
    }
    cfgFile.close();
}

void save(const QString& destination, int blockCount, const QList<Option>& options)
{
    try {
        cfgFile.bind(fileName);
        cfgFile.create();
        cfgFile.writeLine(destination.toLocal8Bit().toStdString());
        cfgFile.writeLine(std::to_string(blockCount));
        for (const Option& option : options)
            cfgFile.writeLine(
                (option.name + QLatin1Char('=') + option.value).toLocal8Bit().toStdString());
        cfgFile.close();
    } catch (const IoError& error) {
        throw IoError(error.code(), inWorkingFolder(error.what()));
    }
}

} // namespace settings_file
