#pragma once

#include "BrenmoralixDaemon/log/ServiceLog.h"

#include <QString>
#include <QStringList>

#include <cstdio>

// The service log echoed to a temporary file, read back line by line without the time stamps.
class EchoedLog {
public:
    EchoedLog() = default;
    ~EchoedLog() { std::fclose(echo_); }
    EchoedLog(const EchoedLog&) = delete;
    EchoedLog& operator=(const EchoedLog&) = delete;

    // Options that write the log's files to `directory` and echo every line here.
    ServiceLog::Options options(const QString& directory) const {
        ServiceLog::Options options;
        options.directory = directory;
        options.echo = echo_;
        return options;
    }
    QStringList lines() {
        std::fflush(echo_);
        std::rewind(echo_);
        QStringList lines;
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, echo_)) {
            const QString line = QString::fromUtf8(buffer).trimmed();
            lines << line.mid(line.indexOf(QStringLiteral("] ")) + 2);
        }
        std::fseek(echo_, 0, SEEK_END);
        return lines;
    }

private:
    std::FILE* echo_ = std::tmpfile();
};
