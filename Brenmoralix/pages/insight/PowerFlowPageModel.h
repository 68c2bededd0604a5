#pragma once

#include "Brenmoralix/frame/PageViewModel.h"

#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

// What the power flow page shows from the model.
struct PowerFlowInputs {
    double acWatts = 0;
    double batteryWatts = 0;
    bool charging = false;
    QString powerSource = QStringLiteral("Battery");
    // What the system draws as the machine measures it, where it does; none where it gives only the
    // adapter's rating.
    std::optional<double> systemWatts;
    bool operator==(const PowerFlowInputs&) const = default;
};

// The power flow page's view model: the two source cards, the diagram's geometry for the width the
// view gives it, and the load card. Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class PowerFlowPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QVariantList sourceCards READ sourceCards NOTIFY changed)
    Q_PROPERTY(bool hasFlow READ hasFlow NOTIFY changed)
    Q_PROPERTY(double diagramWidth READ diagramWidth WRITE setDiagramWidth NOTIFY changed)
    Q_PROPERTY(QVariantMap diagram READ diagram NOTIFY changed)
    Q_PROPERTY(QString systemLoad READ systemLoad NOTIFY changed)
    Q_PROPERTY(bool systemMeasured READ systemMeasured NOTIFY changed)
    Q_PROPERTY(QString loadLevel READ loadLevel NOTIFY changed)
    Q_PROPERTY(QString loadColor READ loadColor NOTIFY changed)
    Q_PROPERTY(QString sourceName READ sourceName NOTIFY changed)
    Q_PROPERTY(QString sourceColor READ sourceColor NOTIFY changed)

public:
    using Inputs = PowerFlowInputs;
    static constexpr double kDiagramHeight = 240;
    using PageViewModel::PageViewModel;

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    QVariantList sourceCards() const;
    bool hasFlow() const;
    double diagramWidth() const { return diagramWidth_; }
    void setDiagramWidth(double width);
    // Nodes (x, y, width, height, watts text, name, colour role) and bands (the four span ends and
    // the colour role), in the order they are drawn.
    QVariantMap diagram() const;
    QString systemLoad() const;
    // Whether the system's load is measured: without it the diagram draws no system node and says so.
    bool systemMeasured() const { return load().has_value(); }
    QString loadLevel() const;
    QString loadColor() const;
    QString sourceName() const;
    QString sourceColor() const;

private:
    std::optional<double> load() const;

    double diagramWidth_ = 600;
    PageInputs<Inputs> inputs_{*this};
};
