/*
 * Writes and reads an answer passed between programs as one line of JSON. ProgramAnswer::of first
 * turns away runs that were cut short, then leaves the output to parseAnswerLine; whichever step
 * fails, answer stays empty and failure says why.
 */
#include "platform/process/ProgramAnswer.h"

#include <QJsonDocument>

#include <cstdio>

namespace platform {

ProgramAnswer ProgramAnswer::of(const ProcessResult& result) {
    ProgramAnswer answer;
    answer.exitStatus = result.exitStatus;
    // A non-zero status is no failure here: a program that prints {"ok":false} and exits with 1
    // yields both the answer and the status.
    if (!result.started() || result.timedOut || result.outputOverflow || !result.exitStatus) {
        answer.failure = QStringLiteral("did not run to its end: %1").arg(result.summary());
        return answer;
    }
    answer.answer = parseAnswerLine(result.standardOutput);
    if (!answer.answer)
        answer.failure = QStringLiteral("gave no answer: %1").arg(result.summary());
    return answer;
}

QByteArray answerLine(const QJsonObject& answer) {
    // Compact JSON holds no raw line break, even inside strings, so the newline added here is the
    // single one parseAnswerLine requires.
    return QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n';
}

bool printAnswer(const QJsonObject& answer) {
    const QByteArray line = answerLine(answer);
    return std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout) == std::size_t(line.size()) &&
           std::fflush(stdout) == 0;
}

std::optional<qint64> wholeNumberIn(const QJsonValue& value) {
    constexpr double kExact = 9007199254740992.0; // 2^53
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range is tested first because casting 1e300 to qint64 would be undefined; 2.5 casts to
    // 2, differs and gives no value.
    if (!(number >= -kExact && number <= kExact) || number != double(qint64(number)))
        return std::nullopt;
    return qint64(number);
}

std::optional<QJsonObject> parseAnswerLine(const QByteArray& output) {
    // One line and nothing else.
    if (!output.endsWith('\n') || output.count('\n') != 1)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

ProgramAnswer runForAnswer(ProcessRunner& runner, const ProcessRequest& request) {
    return ProgramAnswer::of(runner.run(request));
}

} // namespace platform
