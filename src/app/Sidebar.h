#pragma once

#include <QWidget>

namespace tarnwell {

class NavButton;

// Logo and name, the three navigation buttons and the version at the foot.
class Sidebar : public QWidget {
    Q_OBJECT

public:
    Sidebar(const QString& version, QWidget* parent = nullptr);
    void sync(bool showAbout, bool checkingUpdate);

signals:
    void driveToolsRequested();
    void aboutRequested();
    void updateCheckRequested();

private:
    NavButton* driveTools_ = nullptr;
    NavButton* about_ = nullptr;
    NavButton* updates_ = nullptr;
};

}  // namespace tarnwell
