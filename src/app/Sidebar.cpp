/*
 * Builds a fixed-width navigation column and passes its clicks on as signals, without switching
 * pages itself. The owner reports the page shown and the state of the update check through sync,
 * which sets the buttons to match.
 */
#include "app/Sidebar.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/Widgets.h"

namespace tarnwell {

Sidebar::Sidebar(const QString& version, QWidget* parent) : QWidget(parent)
{
    setObjectName("sidebar");
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(182);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(14, 23, 14, 23);
    stack->setSpacing(6);

    auto* header = new QWidget;
    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(8, 0, 0, 24);
    headerStack->setSpacing(10);
    auto* logo = new QLabel;
    logo->setObjectName("siteIcon");
    // The logo is requested for the screen's pixel ratio as it is at construction, while the label
    // stays at 42 logical pixels.
    logo->setPixmap(Theme::logo(42, devicePixelRatioF()));
    logo->setFixedSize(42, 42);
    headerStack->addWidget(logo);
    auto* name = new QLabel("Tarnwell");
    name->setFont(Theme::font(18, QFont::Bold));
    headerStack->addWidget(name);
    stack->addWidget(header);

    driveTools_ = navButton("Drive tools", "rectangle.grid.1x2", true);
    driveTools_->setObjectName("navDriveTools");
    about_ = navButton("About", "info.circle", false);
    about_->setObjectName("navAbout");
    updates_ = navButton("Check updates", "arrow.triangle.2.circlepath", false);
    updates_->setObjectName("navUpdates");
    for (NavButton* button : {driveTools_, about_, updates_}) {
        stack->addWidget(button);
    }
    connect(driveTools_, &NavButton::clicked, this, &Sidebar::driveToolsRequested);
    connect(about_, &NavButton::clicked, this, &Sidebar::aboutRequested);
    connect(updates_, &NavButton::clicked, this, &Sidebar::updateCheckRequested);

    // Takes up the spare height, which pushes the line and the version to the foot.
    stack->addStretch(1);
    stack->addWidget(hairline(Qt::Horizontal));
    auto* footer =
        textLabel("Version " + version, Theme::TextStyle::caption, Theme::secondaryText(), false);
    footer->setObjectName("sidebarVersion");
    footer->setContentsMargins(9, 4, 9, 0);
    stack->addWidget(footer);
}

// Exactly one of the two page buttons is marked after a call. The update button is disabled while
// a check runs, so a click cannot ask for a second one.
void Sidebar::sync(bool showAbout, bool checkingUpdate)
{
    driveTools_->setSelected(!showAbout);
    about_->setSelected(showAbout);
    updates_->setText(checkingUpdate ? QString::fromUtf8("Checking\u2026") : "Check updates");
    updates_->setEnabled(!checkingUpdate);
}

}  // namespace tarnwell
