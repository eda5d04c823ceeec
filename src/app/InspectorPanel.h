#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "model/Models.h"

class QVBoxLayout;

namespace tarnwell {

// Describes the selected drive and its volumes.
class InspectorPanel : public QWidget {
public:
    explicit InspectorPanel(QWidget* parent = nullptr);
    void show(const Drive* drive);

private:
    void rebuild(const Drive* drive);

    QVBoxLayout* content_ = nullptr;
    QWidget* shown_ = nullptr;
    std::optional<Drive> last_;
    bool hasShown_ = false;
};

}  // namespace tarnwell
