/*
 * Turns the outcome of an update check into the alert's message and lays out the About page.
 * updateNotice and noUpdateServiceNotice only compose an UpdateNotice; ContentView shows it and
 * offers a download button when its url is set. The page is built once, in its constructor, and
 * keeps no fields of its own. Its links hand their address to the `open` callback.
 */
#include "app/AboutPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/Widgets.h"
#include "model/System.h"

namespace tarnwell {
namespace {

const QString kSystemNameText = QString::fromUtf8(kSystemName.data(), kSystemName.size());

}  // namespace

QString programVersion()
{
    const QString version = QStringLiteral(TARNWELL_VERSION);
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

UpdateNotice noUpdateServiceNotice()
{
    // Without a url the alert has only its OK button.
    return UpdateNotice{QUuid::createUuid(),
                        QString("This build of Tarnwell names no update service, so it cannot "
                                "check for a newer release. Your package manager updates it, or "
                                "set %1 to the address of an update service.")
                            .arg(QString::fromLatin1(ServiceEndpoints::kBaseVariable)),
                        std::nullopt};
}

UpdateNotice updateNotice(const QString& running, const std::optional<UpdateRelease>& release,
                          const std::optional<QUrl>& downloadURL)
{
    UpdateNotice notice{QUuid::createUuid(), {}, std::nullopt};
    const QString unavailable = "The update service is unavailable. Try again later.";
    if (!release) {
        notice.message = unavailable;
        return notice;
    }
    // The running version goes first, so ascending means the listed one is newer: running 1.0.0
    // against a listed 1.1.0 is ascending. No order comes back when either text is not a valid
    // version, and that is reported like a missing answer.
    const std::optional<VersionOrder> order = UpdateRelease::compare(running, release->version);
    if (!order) {
        notice.message = unavailable;
    } else if (*order == VersionOrder::ascending && downloadURL) {
        notice.message = "Tarnwell " + release->version + " is available.";
        notice.url = downloadURL;
    } else if (*order == VersionOrder::ascending) {
        // A newer release whose download address was missing or refused: the version is still
        // named, but url stays empty, so nothing can be opened from the alert.
        notice.message = "Version " + release->version +
                         " is listed. Visit the Tarnwell website to check for a " + kSystemNameText +
                         " download.";
    } else {
        // Reached for the same version and also for a running one ahead of the list, such as 1.2.0
        // against 1.1.0.
        notice.message = QString::fromUtf8("You\u2019re running the latest version of Tarnwell.");
    }
    return notice;
}

AboutPage::AboutPage(const QString& version, std::function<void(const QUrl&)> open, QWidget* parent)
    : QWidget(parent)
{
    setObjectName("aboutPage");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    auto* panel = new Panel(panelTitle("About Tarnwell", "info.circle"));
    panel->setMaximumWidth(580);
    auto* centre = new QHBoxLayout;
    centre->addStretch(1);
    // The large stretch gives the panel nearly the whole row until it reaches its maximum of 580;
    // the outer two then share the rest equally. A row of 780 leaves 100 on each side.
    centre->addWidget(panel, 1000);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    auto* stack = new QVBoxLayout;
    stack->setSpacing(16);
    panel->content()->addLayout(stack);

    auto* title = new QLabel("Version " + version + " for " + kSystemNameText);
    title->setObjectName("aboutVersion");
    QFont titleFont = Theme::font(Theme::TextStyle::title3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setWordWrap(true);
    stack->addWidget(title);
    stack->addWidget(
        textLabel("Inspect and scan external drives, format data volumes as FAT32 or "
                  "exFAT, rebuild partition maps as MBR or GPT, repair FAT32, check whether a "
                  "stick or card really holds what it claims, and eject drives safely.",
                  Theme::TextStyle::body, Theme::secondaryText()));

    const QUrl website = ServiceEndpoints::primary();
    if (website.isEmpty()) {
        // A build that names no website has no page to link to.
        return;
    }
    // The contact page is a directory: its address ends in "contact/".
    QUrl contact = ServiceEndpoints::appendingPathComponent(website, "contact");
    // Read encoded and set back in strict mode, so that an escape in the base path survives: "%20"
    // stays "%20" and does not become "%2520".
    contact.setPath(contact.path(QUrl::FullyEncoded) + "/", QUrl::StrictMode);
    auto link = [&](const QString& text, const QUrl& url, const char* name) {
        // All three values go in through one arg call, which does not look for placeholders in the
        // inserted text, so a percent sign in the address stays as it is.
        auto* label =
            new QLabel(QString("<a href=\"%1\" style=\"color:%2; text-decoration:none;\">%3</a>")
                           .arg(url.toString().toHtmlEscaped(), Theme::css(Theme::accent()),
                                text.toHtmlEscaped()));
        label->setObjectName(name);
        label->setTextFormat(Qt::RichText);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        label->setCursor(Qt::PointingHandCursor);
        label->setToolTip(plainToolTip(url.toString()));
        // The label outlives this constructor, so the callback and the address are captured by
        // value. The address opened is the QUrl itself, not the text that went through the markup.
        connect(label, &QLabel::linkActivated, label, [open, url](const QString&) { open(url); });
        stack->addWidget(label);
    };
    link("Tarnwell website", website, "websiteLink");
    link("Contact support", contact, "contactLink");
}

}  // namespace tarnwell
