#pragma once

#include <QObject>

class QSocketNotifier;

// The requests to end that the system sends a program: SIGTERM (shutdown, kill), SIGINT (Ctrl+C
// in its terminal) and SIGHUP (its terminal or session gone). While an object of this class
// lives, each of them is turned into the signal received() on the thread of the event loop,
// where the program can stop and save as a close would; a second one of the same kind ends the
// program at once, as it would have without this. The handler itself only writes the signal's
// number into a pipe. One object at a time.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The status a program ends with when the signal number ended it: 128 and the number.
    static int exitStatusFor(int signalNumber) { return 128 + signalNumber; }

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* notifier_ = nullptr;
};
