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

// A unit is a header with its source; `includes` are the other units of the same folder it names.
using IncludeGraph = std::map<QString, std::set<QString>>;

IncludeGraph unitsOf(const QString& folder, const QString& includePrefix) {
    IncludeGraph graph;
    const QRegularExpression include(
        QStringLiteral("^#include \"%1([^\"/]+)\\.h\"").arg(QRegularExpression::escape(includePrefix)),
        QRegularExpression::MultilineOption);
    const QDir dir(folder);
    for (const QFileInfo& file : dir.entryInfoList({QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files)) {
        QFile source(file.filePath());
        if (!source.open(QIODevice::ReadOnly))
            continue;
        const QString unit = file.completeBaseName();
        std::set<QString>& named = graph[unit];
        for (auto match = include.globalMatch(QString::fromUtf8(source.readAll())); match.hasNext();) {
            const QString other = match.next().captured(1);
            if (other != unit)
                named.insert(other);
        }
    }
    return graph;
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

// The control components include each other in one direction only, so each can be read, built and
// tested without the whole folder behind it.
TEST(ServiceStructure, TheControlUnitsIncludeEachOtherWithoutACircle) {
    const IncludeGraph control = unitsOf(QStringLiteral(BRX_SOURCE_DIR "/BrenmoralixDaemon/control"),
                                         QStringLiteral("BrenmoralixDaemon/control/"));
    ASSERT_GT(control.size(), 20u) << "the folder was not found";
    EXPECT_EQ(aCircle(control), QStringList{});
}

} // namespace
