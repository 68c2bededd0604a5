/*
 * Turns each new list of rows into the fewest kinds of model change a view needs: removals first,
 * then moves, insertions and updates in place. Rows are matched by identity, a key made distinct
 * by its order among equal keys. rows_ and identities_ run in parallel, so every step that shifts
 * one must shift the other in the same way.
 */
#include "Brenmoralix/frame/KeyedRows.h"

#include <QHash>
#include <QThread>

namespace {

const QString kKey = QStringLiteral("key");

} // namespace

KeyedRows::KeyedRows(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

int KeyedRows::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant KeyedRows::data(const QModelIndex& index, int role) const {
    // Role numbers are places in roles_ counted from Qt::UserRole, as roleNames() hands them out;
    // both must use the same offset.
    const int roleIndex = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= count() || roleIndex < 0 || roleIndex >= roles_.size())
        return {};
    return rows_.at(index.row()).value(QString::fromUtf8(roles_.at(roleIndex)));
}

QHash<int, QByteArray> KeyedRows::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i)
        names.insert(Qt::UserRole + i, roles_.at(i));
    return names;
}

QList<QString> KeyedRows::identities(const QList<QVariantMap>& rows) {
    QHash<QString, int> seen;
    QList<QString> result;
    result.reserve(rows.size());
    for (const QVariantMap& row : rows) {
        const QString key = row.value(kKey).toString();
        // Keys a, b, a give the identities a, b and a#1, so the first row with a key keeps it
        // unchanged.
        const int earlier = seen[key]++;
        result.append(earlier == 0 ? key : key + QLatin1Char('#') + QString::number(earlier));
    }
    return result;
}

void KeyedRows::replaceRow(int row, const QVariantMap& values) {
    QList<int> changedRoles;
    for (int i = 0; i < roles_.size(); ++i) {
        const QString name = QString::fromUtf8(roles_.at(i));
        // Compared before rows_ is overwritten below, or no difference would be left to find.
        if (rows_.at(row).value(name) != values.value(name))
            changedRoles.append(Qt::UserRole + i);
    }
    const bool anyChange = rows_.at(row) != values;
    rows_[row] = values;
    if (anyChange)
        emit dataChanged(index(row), index(row), changedRoles);
}

// Going from A B C D to D A E removes C and B, moves D to the front, keeps A and inserts E. The
// count is announced once at the end, and only if the total differs.
void KeyedRows::setRows(const QList<QVariantMap>& next) {
    Q_ASSERT(QThread::currentThread() == thread());
    const QList<QString> nextIdentities = identities(next);
    const int countBefore = count();

    // The rows that went, from the last, so that the earlier rows keep their places meanwhile.
    for (int row = count() - 1; row >= 0; --row) {
        if (nextIdentities.contains(identities_.at(row)))
            continue;
        beginRemoveRows({}, row, row);
        rows_.removeAt(row);
        identities_.removeAt(row);
        endRemoveRows();
    }
    // Then, place by place, the row that belongs there: kept, moved up from further down, or new.
    for (int place = 0; place < next.size(); ++place) {
        const QString& identity = nextIdentities.at(place);
        if (place < count() && identities_.at(place) == identity) {
            replaceRow(place, next.at(place));
            continue;
        }
        const int found = int(identities_.indexOf(identity, place));
        if (found >= 0) {
            // The row is always found below its place, so it moves up, and the destination Qt
            // expects is then simply the final index.
            beginMoveRows({}, found, found, {}, place);
            rows_.move(found, place);
            identities_.move(found, place);
            endMoveRows();
            replaceRow(place, next.at(place));
            continue;
        }
        beginInsertRows({}, place, place);
        rows_.insert(place, next.at(place));
        identities_.insert(place, identity);
        endInsertRows();
    }
    if (count() != countBefore)
        emit countChanged();
}
