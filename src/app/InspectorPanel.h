#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "coordination/DiskManager.h"
#include "model/Models.h"

class QVBoxLayout;

namespace tarnwell {

// Describes the selected drive and its volumes, and the last SMART reading of it.
class InspectorPanel : public QWidget {
public:
    explicit InspectorPanel(QWidget* parent = nullptr);
    // `smart`: the drive's last reading in this session, or null when it has none; `readingSmart`:
    // a reading of it is under way.
    void show(const Drive* drive, const SmartSeen* smart = nullptr, bool readingSmart = false);

private:
    void rebuild(const Drive* drive, const SmartSeen* seen, bool readingSmart);

    QVBoxLayout* content_ = nullptr;
    QWidget* shown_ = nullptr;
    std::optional<Drive> last_;
    std::optional<SmartSeen> lastSmart_;
    bool lastReading_ = false;
    bool hasShown_ = false;
};

}  // namespace tarnwell
