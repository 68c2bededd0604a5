#pragma once

#include "platform/process/ProcessRunner.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace platform {

// The exchange with a program of ours that the calling program runs beside it for one answer (the
// code check, the console user's agent): the program prints its answer as one line holding one JSON
// object and nothing else, and its exit status. The caller trusts the answer only when the program
// ran to its end by itself and printed exactly that; everything short of it is a failure, never an
// answer read from half an output.
struct ProgramAnswer {
    // Set when the program ran to its end and printed one answer line.
    std::optional<QJsonObject> answer;
    std::optional<int> exitStatus;
    // Why there is no answer, for log lines ("did not run to its end: timed out and was stopped; ...").
    QString failure;

    static ProgramAnswer of(const ProcessResult& result);
};

// A whole number (milliseconds, a count, an id) in an answer, where a double holds it exactly; none
// for anything else (a string, a fraction, a number past 2^53).
std::optional<qint64> wholeNumberIn(const QJsonValue& value);

// One answer line, as the program prints it.
QByteArray answerLine(const QJsonObject& answer);
// Writes `answer` to the standard output as its one line; false when it did not all get out.
bool printAnswer(const QJsonObject& answer);
// The answer of an output that is exactly one line holding one JSON object.
std::optional<QJsonObject> parseAnswerLine(const QByteArray& output);

// Runs `request` and reads its answer.
ProgramAnswer runForAnswer(ProcessRunner& runner, const ProcessRequest& request);

} // namespace platform
