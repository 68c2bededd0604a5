/*
 * Turns the signals of an item model into text lines, so that a test can compare what was
 * announced, and in which order, with plain strings. The constructor connects a lambda to each
 * signal and they all append to one shared list. take() hands that list over and leaves it empty,
 * so successive calls never report a line twice.
 */
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

// What a list model announced, one line per signal: "changed 2 [average]", "inserted 1",
// "removed 0", "moved 3 to 0", "reset", "layout".
class RowChanges {
public:
    explicit RowChanges(const QAbstractItemModel* model) : context_(std::make_unique<QObject>()) {
        QObject* context = context_.get();
        QObject::connect(model, &QAbstractItemModel::dataChanged, context,
                         [this, model](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                             QStringList names;
                             for (int role : roles)
                                 names.append(QString::fromUtf8(model->roleNames().value(role)));
                             // A range gives one line per row, each with the same roles. Qt sends
                             // no roles when everything may have changed, which reads "changed 1
                             // []".
                             for (int row = from.row(); row <= to.row(); ++row)
                                 lines_.append(QStringLiteral("changed %1 [%2]").arg(row).arg(names.join(u',')));
                         });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, context,
                         [this](const QModelIndex&, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 lines_.append(QStringLiteral("inserted %1").arg(row));
                         });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, context,
                         [this](const QModelIndex&, int first, int last) {
                             // Counts down so that the lines can be replayed one at a time:
                             // removing rows 2 to 4 gives 4, 3, 2, and no number is shifted by the
                             // removal before it.
                             for (int row = last; row >= first; --row)
                                 lines_.append(QStringLiteral("removed %1").arg(row));
                         });
        QObject::connect(model, &QAbstractItemModel::rowsMoved, context,
                         [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                             // Qt counts the destination before the move, so row 0 moved behind
                             // row 1 reads "moved 0 to 2".
                             lines_.append(QStringLiteral("moved %1 to %2").arg(first).arg(to));
                         });
        QObject::connect(model, &QAbstractItemModel::modelReset, context,
                         [this] { lines_.append(QStringLiteral("reset")); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, context,
                         [this] { lines_.append(QStringLiteral("layout")); });
    }

    // What came since the last call.
    QStringList take() { return std::exchange(lines_, {}); }

private:
    // Receiver of the connections: destroying it cuts them.
    std::unique_ptr<QObject> context_;
    QStringList lines_;
};
