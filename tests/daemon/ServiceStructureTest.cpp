#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <functional>
#include <map>
#include <set>

namespace {

// A unit is a header with its source, named by its folder ("control/ChargeControl"); `includes` are
// the other units of the service it names.
using IncludeGraph = std::map<QString, std::set<QString>>;

void addUnitsOf(const QString& folder, IncludeGraph& graph) {
    static const QRegularExpression include(QStringLiteral("^#include \"BrenmoralixDaemon/([^\"]+)\\.h\""),
                                            QRegularExpression::MultilineOption);
    const QDir dir(QStringLiteral(BRX_SOURCE_DIR "/BrenmoralixDaemon/") + folder);
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files)) {
        QFile source(file.filePath());
        if (!source.open(QIODevice::ReadOnly))
            continue;
        const QString unit = folder + u'/' + file.completeBaseName();
        std::set<QString>& named = graph[unit];
        for (auto match = include.globalMatch(QString::fromUtf8(source.readAll())); match.hasNext();) {
            const QString other = match.next().captured(1);
            if (other != unit)
                named.insert(other);
        }
    }
}

// One include circle of the graph, as the units it passes; empty when there is none.
QStringList aCircle(const IncludeGraph& graph) {
    enum class Mark { unseen, onPath, done };
    std::map<QString, Mark> marks;
    QStringList path;
    QStringList found;
    std::function<bool(const QString&)> visit = [&](const QString& unit) {
        marks[unit] = Mark::onPath;
        path << unit;
        if (const auto named = graph.find(unit); named != graph.end())
            for (const QString& other : named->second) {
                if (marks[other] == Mark::onPath) {
                    found = path.mid(path.indexOf(other)) << other;
                    return true;
                }
                if (marks[other] == Mark::unseen && visit(other))
                    return true;
            }
        path.removeLast();
        marks[unit] = Mark::done;
        return false;
    };
    for (const auto& [unit, named] : graph)
        if (marks[unit] == Mark::unseen && visit(unit))
            return found;
    return {};
}

TEST(ServiceStructure, TheCircleSearchFindsACircleAndNoFalseOne) {
    const IncludeGraph circle{{"A", {"B"}}, {"B", {"C"}}, {"C", {"A"}}, {"D", {"A"}}};
    EXPECT_EQ(aCircle(circle), (QStringList{"A", "B", "C", "A"}));
    EXPECT_TRUE(aCircle({{"A", {"B"}}, {"B", {}}, {"C", {"A", "B"}}}).isEmpty());
}

// The service's units include each other in one direction only, within a folder and across its
// folders, so each can be read, built and tested without the whole service behind it.
TEST(ServiceStructure, TheServiceUnitsIncludeEachOtherWithoutACircle) {
    IncludeGraph units;
    for (const char* folder : {"service", "control", "smc", "adapters", "log", "telemetry"})
        addUnitsOf(QString::fromLatin1(folder), units);
    ASSERT_GT(units.size(), 40u) << "the folders were not found";
    EXPECT_EQ(aCircle(units), QStringList{});
}

} // namespace
