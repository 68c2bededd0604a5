#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// A list of rows for a view's Repeater, each row a map of named values with a "key" entry that names
// what it shows (a device, a group). It takes each new list whole and announces only what differs
// from the last: a row whose values changed is changed in place, for the roles that changed; a row
// that moved is moved; rows that came or went are inserted or removed. It never resets, so a view
// keeps the items (and the keyboard focus) of the rows that stay, and a new list equal to the shown
// one announces nothing. Rows with equal keys are told apart by their order. Main thread only.
class KeyedRows final : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by a view model")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    // `roles`: the names of the values the view reads of each row, "key" among them or not.
    explicit KeyedRows(QList<QByteArray> roles, QObject* parent = nullptr);

    // Shows `rows` in their order.
    void setRows(const QList<QVariantMap>& rows);
    const QList<QVariantMap>& rows() const { return rows_; }
    int count() const { return int(rows_.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    // The row's key, made unique by the number of earlier rows with the same key.
    static QList<QString> identities(const QList<QVariantMap>& rows);
    void replaceRow(int row, const QVariantMap& values);

    QList<QByteArray> roles_;
    QList<QVariantMap> rows_;
    QList<QString> identities_;
};
