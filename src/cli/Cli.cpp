#include "cli/Cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "cli/DeviceNames.h"
#include "cli/Formatting.h"
#include "coordination/DiskManager.h"
#include "coordination/ReportFile.h"
#include "image/Encoder.h"
#include "image/Transfer.h"
#include "model/Text.h"
#include "platform/Platform.h"
#include "model/Presentation.h"
#include "model/ScanFindings.h"
#include "process/PrivilegedRunner.h"

namespace tarnwell::cli {

namespace {

void say(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

void complain(const std::string& text)
{
    say(stderr, "tarnwell-cli: " + text + "\n");
}

// Ctrl-C and SIGTERM are blocked in every thread of this process and read from a signalfd on the
// main loop. A blocked mask is inherited through exec, so the worker started for us keeps working
// when the whole process group is interrupted; it is never killed half-way.
int blockInterrupts()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// While the worker runs on a terminal, the terminal's own signal keys are switched off: the tools
// the worker starts do not inherit the blocked mask, and a Ctrl-C sent to the whole foreground
// group would kill them. The key arrives as a byte on standard input instead.
class TerminalKeys {
public:
    TerminalKeys() = default;
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;
    ~TerminalKeys() { restore(); }

    bool enable()
    {
        // Only in the terminal's foreground: changing its settings from the background would stop
        // this process (SIGTTOU), and a background job receives no Ctrl-C anyway.
        if (active_ || ::isatty(STDIN_FILENO) == 0 || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() ||
            ::tcgetattr(STDIN_FILENO, &saved_) != 0) {
            return false;
        }
        termios keys = saved_;
        keys.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
        return active_;
    }
    void restore()
    {
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
            active_ = false;
        }
    }

private:
    termios saved_{};
    bool active_ = false;
};

std::size_t terminalWidth()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

const Drive* findDrive(const std::vector<Drive>& drives, const std::string& bsd)
{
    for (const Drive& drive : drives) {
        if (drive.identity.bsd == bsd) {
            return &drive;
        }
    }
    return nullptr;
}

const Drive* findDriveOfVolume(const std::vector<Drive>& drives, const std::string& id)
{
    for (const Drive& drive : drives) {
        for (const Volume& volume : drive.volumes) {
            if (volume.id == id) {
                return &drive;
            }
        }
    }
    return nullptr;
}

// One run of the program on the event loop: lists the drives through the coordinator, then
// prints, or builds the plan and runs it through the coordinator, following its fields.
class Session {
public:
    Session(Request request, int interrupts)
        : request_(std::move(request)), tty_(::isatty(STDOUT_FILENO) != 0 && !request_.json)
    {
        if (interrupts >= 0) {
            interrupts_ = std::make_unique<QSocketNotifier>(interrupts, QSocketNotifier::Read);
            QObject::connect(interrupts_.get(), &QSocketNotifier::activated, [interrupts, this] {
                signalfd_siginfo info;
                while (::read(interrupts, &info, sizeof info) == sizeof info) {
                }
                interrupted();
            });
        }
        redraw_.setInterval(200);  // a few redraws a second at most
        QObject::connect(&redraw_, &QTimer::timeout, [this] {
            if (dirty_ && lineOpen_) {
                drawLine();
            }
        });
        QObject::connect(&manager_, &DiskManager::operationChanged, [this] { operationChanged(); });
        QObject::connect(&manager_, &DiskManager::eventAccepted,
                         [this](const OperationEvent& event) { accepted(event); });
        QObject::connect(&manager_, &DiskManager::elsewhereChanged, [this] {
            if (following_) {
                otherChanged();
            }
        });
        QObject::connect(&manager_, &DiskManager::quietSecondsChanged, [this] { quietChanged(); });
    }

    void start()
    {
        // Said before anything is looked up: a world that is not there would otherwise show as an
        // unexpected error of the disk tools.
        if (const std::optional<std::string> problem = platform::simWorldProblem()) {
            complain(*problem);
            finish(kUsage);
            return;
        }
        manager_.reload([this] { listed(); });
    }

private:
    void finish(int status)
    {
        keys_.restore();
        QCoreApplication::exit(status);
    }

    void listed()
    {
        if (manager_.catalogError()) {
            complain(escapeControls(*manager_.catalogError()));
            finish(kIssue);
            return;
        }
        const std::vector<Drive>& drives = manager_.drives();
        if (request_.command != Command::list) {
            // "/dev/sdb", "sdb" or a link to the node: the diskN or diskNsM it is now.
            const bool onVolume =
                request_.command == Command::format || request_.command == Command::repair;
            const auto named =
                resolveDeviceName(request_.device, onVolume, drives, canonicalNode);
            if (const NameProblem* problem = std::get_if<NameProblem>(&named)) {
                complain(escapeControls(problem->message));
                finish(problem->usage ? kUsage : kIssue);
                return;
            }
            request_.device = std::get<std::string>(named);
            if (onVolume) {
                request_.choices.volumeID = request_.device;
            }
        }
        switch (request_.command) {
            case Command::list:
                say(stdout, request_.json ? drivesJson(drives).dump(2) + "\n" : listText(drives));
                finish(kResult);
                return;
            case Command::inspect:
                if (const Drive* drive = requireDrive(drives)) {
                    say(stdout,
                        request_.json ? driveJson(*drive).dump(2) + "\n" : inspectText(*drive));
                    finish(kResult);
                }
                return;
            default:
                prepare(drives);
        }
    }

    const Drive* requireDrive(const std::vector<Drive>& drives)
    {
        const Drive* drive = findDrive(drives, request_.device);
        if (drive == nullptr) {
            complain(request_.device +
                     " is not an external drive. 'tarnwell-cli list' shows the drives.");
            finish(kIssue);
        }
        return drive;
    }

    // Refuses before anything starts: the issue's message and the hint, or the hint alone where
    // the message would not fit what happened.
    void refuse(DiskIssue issue, const std::string& hint = {}, bool withMessage = true)
    {
        if (request_.json) {
            OperationEvent event;
            event.issue = issue;
            say(stdout, wire::encode(event) + "\n");
        }
        const std::string text = std::string(message(issue)) + (hint.empty() ? "" : "\n" + hint);
        complain(withMessage ? text : hint);
        finish(kIssue);
    }

    std::string clusterUsage(const Drive& drive) const
    {
        const std::vector<std::int64_t> allowed =
            clusters(request_.choices.fileSystem, dataBytes(drive, request_.choices),
                     drive.identity.sectorBytes);
        const std::string fs(rawValue(request_.choices.fileSystem));
        std::string text = "--cluster: " + std::to_string(request_.choices.customCluster) +
                           " bytes is not an allocation unit " + fs + " can use on " +
                           request_.device + " (" + drive.model + ")";
        if (allowed.empty()) {
            return text + "; no size fits, leave --cluster out.";
        }
        text += ". Valid sizes in bytes:";
        for (std::int64_t size : allowed) {
            text += " " + std::to_string(size);
        }
        return text + ".";
    }

    void prepare(const std::vector<Drive>& drives)
    {
        const bool onVolume = request_.choices.action == DiskAction::format ||
                              request_.choices.action == DiskAction::repair;
        const Drive* found =
            onVolume ? findDriveOfVolume(drives, request_.device) : requireDrive(drives);
        if (found == nullptr) {
            if (onVolume) {
                complain(request_.device +
                         " is not a volume of an external drive. 'tarnwell-cli list' shows them.");
                finish(kIssue);
            }
            return;
        }
        const Drive drive = *found;
        std::shared_ptr<image::Transfer> transfer;
        std::vector<std::string> imageLines;
        if (movesImage(request_.choices.action) && !prepareImage(drive, transfer, imageLines)) {
            return;
        }
        if (const auto issue = formIssue(drive, request_.choices)) {
            // A size given with --cluster that the rules refuse is a mistake in the arguments:
            // named, with the sizes that would do.
            if (*issue == DiskIssue::cluster && request_.choices.customCluster != 0) {
                complain(clusterUsage(drive));
                finish(kUsage);
                return;
            }
            if (*issue == DiskIssue::imageTooLarge) {
                const ImageSpec& spec = *request_.choices.image;
                refuse(*issue, escapeControls(spec.name) + " holds " + diskSize(spec.bytes) + " (" +
                                   std::to_string(spec.bytes) + " bytes); " + drive.identity.bsd +
                                   " holds " + diskSize(drive.identity.bytes) + " (" +
                                   std::to_string(drive.identity.bytes) + " bytes).");
                return;
            }
            // Which device protects the drive, and why.
            refuse(*issue, *issue == DiskIssue::protectedDisk && drive.protectionReason
                               ? "Protected: " + escapeControls(*drive.protectionReason) + "."
                               : std::string());
            return;
        }

        // The confirmation each writing action asks for, compared exactly.
        const std::string typed = request_.confirm.value_or("");
        if (erasesDisk(request_.choices.action) && typed != drive.confirmation()) {
            const bool check = request_.choices.action == DiskAction::check;
            const bool image = request_.choices.action == DiskAction::writeImage;
            const std::string why =
                typed.empty() ? std::string()
                              : escapeControls(confirmationMismatch(typed, drive.confirmation())
                                                   .value_or("")) +
                                    "\n";
            refuse(DiskIssue::confirmation,
                   why +
                       std::string(check   ? "The capacity check erases"
                                   : image ? "Writing the image erases"
                                           : "Resetting erases") +
                       " every volume of " + drive.identity.bsd + " (" +
                       escapeControls(drive.model) + ")" +
                       (check ? ", also if it is stopped" : "") + ". To confirm, add: --confirm \"" +
                       drive.confirmation() + "\"");
            return;
        }
        if (onVolume && !request_.yes) {
            // Not the window's erase confirmation: there is nothing to type here, and a repair
            // erases nothing.
            const Volume* volume = chosenVolume(drive, request_.choices);
            const bool format = request_.choices.action == DiskAction::format;
            const std::string what = volume->id + " (" + escapeControls(volume->name) + " \u00B7 " +
                                     diskSize(volume->bytes) + ") on " +
                                     escapeControls(drive.model);
            refuse(DiskIssue::confirmation,
                   format ? "formatting erases every file on " + what +
                                ": add --yes to format it."
                          : "repair can change or remove damaged files on " + what +
                                ": add --yes to repair it.",
                   false);
            return;
        }

        const DiskPlan plan = makePlan(drive, request_.choices, typed);
        if (!request_.json) {
            std::string header = std::string(rawValue(plan.action)) + " \u00B7 " + request_.device +
                                 " \u00B7 " + escapeControls(drive.model) + " \u00B7 " +
                                 diskSize(drive.identity.bytes) + "\n";
            if (const std::string settings = settingsLine(plan); !settings.empty()) {
                header += escapeControls(settings) + "\n";
            }
            for (const std::string& line : imageLines) {
                header += line + "\n";
            }
            say(stdout, header);
        }
        started_ = true;
        if (tty_) {
            redraw_.start();
        }
        manager_.run(plan, drive, [this] { ended(); }, transfer);
    }

    // Opens the image file as this user (to write it: measured, described, its block map and
    // checksum file read; to save one: a new file beside the name given). False when it cannot
    // be: the reason has been said and the command has ended.
    bool prepareImage(const Drive& drive, std::shared_ptr<image::Transfer>& transfer,
                      std::vector<std::string>& lines)
    {
        const std::string& path = request_.imagePath;
        try {
            if (request_.choices.action == DiskAction::saveImage) {
                const image::Compression compression =
                    request_.compress.empty()
                        ? image::compressionForName(path)
                        : *image::compressionFromOption(request_.compress);
                transfer = std::make_shared<image::SaveSink>(path, compression,
                                                             drive.identity.bytes, false);
                ImageSpec spec;
                spec.name = std::filesystem::path(path).filename().string();
                spec.bytes = drive.identity.bytes;
                request_.choices.image = spec;
                lines.push_back("To " + escapeControls(path) +
                                (compression == image::Compression::none
                                     ? std::string(" (sparse)")
                                     : " (" + std::string(image::compressionName(compression)) +
                                           ")"));
                return true;
            }
            const image::ImageInfo info = image::inspectImage(path);
            request_.choices.image = info.spec(!request_.noVerify);
            std::string first = "Image " + escapeControls(info.name) + " \u00B7 " +
                                diskSize(info.bytes);
            if (info.compression != image::Compression::none) {
                first += " \u00B7 " + std::string(image::compressionName(info.compression)) + ", " +
                         diskSize(info.fileBytes) + " file";
            }
            lines.push_back(first);
            for (const std::string& line : info.contents) {
                lines.push_back("  " + line);
            }
            if (info.blockMap) {
                lines.push_back("Block map " + escapeControls(info.blockMapName) + ": " +
                                diskSize(info.blockMap->mappedBytes) + " to write" +
                                (info.blockMap->sha256 ? ", each range's SHA-256 checked"
                                                       : " (its checksums are not SHA-256)"));
            }
            if (info.sha256From) {
                lines.push_back("SHA-256 from " + escapeControls(*info.sha256From));
            }
            transfer = std::make_shared<image::WriteFeed>(info);
            return true;
        } catch (const std::exception& error) {
            complain(escapeControls(error.what()));
            finish(kIssue);
            return false;
        }
    }

    // ---- Following the coordinator ----

    // A new stage entry in the log.
    void operationChanged()
    {
        const std::optional<OperationLog>& log = manager_.operation();
        if (!log) {
            return;
        }
        while (stagesSeen_ < log->stages.size()) {
            newStage(log->stages[stagesSeen_++].stage);
        }
    }

    // Each event as the coordinator folded it: streamed as it came, and the progress it carries.
    void accepted(const OperationEvent& event)
    {
        if (event.issue) {
            issueStreamed_ = event.issue;
        }
        emitJson(event);
        if (event.stage) {
            progress_ = event.progress;
            eta_ = event.etaSeconds;
            live_ = liveScanText(event);
            dirty_ = true;
        }
    }

    void newStage(DiskStage stage)
    {
        if (stage != DiskStage::authorization && keys_.enable()) {
            keyboard_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(keyboard_.get(), &QSocketNotifier::activated, [this] {
                char keys[64];
                const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
                if (n > 0 && std::memchr(keys, 0x03, static_cast<std::size_t>(n)) != nullptr) {
                    interrupted();
                }
            });
        }
        if (request_.json) {
            return;
        }
        if (!tty_) {
            say(stdout, std::string(rawValue(stage)) + "\n");
            return;
        }
        endLine();
        stage_ = std::string(rawValue(stage));
        progress_.reset();
        eta_.reset();
        live_.clear();
        drawLine();
        if (stage == DiskStage::authorization) {
            // The elevation program may prompt on this terminal: its prompt gets a line of its own.
            endLine();
        }
    }

    // Nothing has come from the worker yet: the run is still at its authorization.
    bool awaitingAuthorization() const
    {
        const std::optional<OperationLog>& log = manager_.operation();
        return log && !log->result &&
               std::all_of(log->stages.begin(), log->stages.end(), [](const auto& entry) {
                   return entry.stage == DiskStage::authorization;
               });
    }

    // A step that has been silent for a while: on a terminal its line says so and counts on; in
    // a log, a line when it starts and one a minute after that.
    void quietChanged()
    {
        const std::optional<double> quiet = manager_.quietSeconds();
        if (request_.json || !quiet) {
            quietReported_.reset();
            dirty_ = true;
            return;
        }
        if (tty_) {
            dirty_ = true;
            return;
        }
        if (!quietReported_ || *quiet - *quietReported_ >= 60) {
            say(stdout, stillRunningText(*quiet) + "\n");
            quietReported_ = *quiet;
        }
    }

    void drawLine()
    {
        const std::size_t width = terminalWidth() - 1;
        const std::optional<double> quiet = manager_.quietSeconds();
        say(stdout, "\r\033[2K" + (quiet ? fitToWidth(stage_ + " · " + stillRunningText(*quiet), width)
                                          : progressLine(stage_, progress_, eta_, width, live_)));
        dirty_ = false;
        lineOpen_ = true;
    }

    // The finished stage keeps its last percentage; its time left no longer means anything.
    void endLine()
    {
        if (lineOpen_) {
            eta_.reset();
            drawLine();
            say(stdout, "\n");
            lineOpen_ = false;
        }
    }

    void emitJson(const OperationEvent& event)
    {
        if (request_.json) {
            // An event whose text is not valid UTF-8 cannot be written as JSON; it is left out
            // of the stream as the worker leaves it out of its own.
            try {
                say(stdout, wire::encode(event) + "\n");
            } catch (const wire::WireError&) {
            }
        }
    }

    void interrupted()
    {
        if (following_) {
            // Only the watching stops: the other operation is not ours to end.
            say(stderr, "\n");
            finish(kIssue);
            return;
        }
        if (!started_) {
            complain("cancelled; nothing was started.");
            finish(kCancelled);
            return;
        }
        if (awaitingAuthorization()) {
            // Ctrl-C at the password prompt: the elevation program got it too and ends without
            // starting anything. Should the worker start all the same, a scan stops at once.
            if (!cancelling_) {
                cancelling_ = true;
                if (lineOpen_) {
                    say(stdout, "\r\033[2K");
                    lineOpen_ = false;
                }
                if (manager_.stoppable()) {
                    manager_.stop();
                }
            }
            return;
        }
        if (!toldFinishing_) {
            toldFinishing_ = true;
            if (lineOpen_) {
                say(stdout, "\r\033[2K");
            }
            if (manager_.stoppable()) {
                // A scan stops after its current chunk with what it has found; a full capacity
                // check stops reading back and still lays the volume its quick probe sized.
                const bool scan = manager_.scanRunning();
                const DiskAction action = request_.choices.action;
                manager_.stop();
                complain(scan ? "stopping the scan."
                         : action == DiskAction::writeImage
                             ? "stopping the write. The drive is left partly written: write the "
                               "image again or reset the drive."
                         : action == DiskAction::saveImage
                             ? "stopping the save; the partial image is removed."
                             : "stopping the full check; the drive still gets its new volume.");
            } else {
                complain(
                    "the operation is finishing; waiting for it to end. Keep the drive connected.");
            }
            if (lineOpen_) {
                drawLine();
            }
        }
    }

    void ended()
    {
        redraw_.stop();
        keyboard_.reset();
        keys_.restore();
        if (tty_) {
            endLine();
        }
        const std::optional<OperationLog>& log = manager_.operation();
        int status = kIssue;
        if (log) {
            if (log->issue && log->issue != issueStreamed_) {
                // The coordinator's own outcome (a refused launch, an interrupted or failed run)
                // came with no event of the worker's; the stream still ends on it.
                OperationEvent event;
                event.issue = log->issue;
                emitJson(event);
            }
            if (cancelling_ && log->issue == DiskIssue::authorization && awaitingAuthorization()) {
                complain("cancelled; nothing was started.");
                finish(kCancelled);
                return;
            }
            if (log->imageProblem) {
                complain(escapeControls(*log->imageProblem));
            }
            if (log->issue) {
                std::string text(message(*log->issue));
                if (*log->issue == DiskIssue::confirmation) {
                    text += "\nThe drive changed since it was listed; run the command again.";
                }
                complain(text);
                if (*log->issue == DiskIssue::writeStopped) {
                    status = kCancelled;
                }
            } else if (log->result) {
                // A scan stopped by Ctrl-C printed a partial result: 130 as for any interrupted
                // command, so that a script never takes it for a scan of the whole drive.
                status = log->result->stoppedAt ? kCancelled : kResult;
                if (!request_.json) {
                    for (const std::string& line : log->resultLines()) {
                        say(stdout, line + "\n");
                    }
                }
            }
            if (request_.reportPath) {
                if (const auto error = writeReportFile(*request_.reportPath, log->report())) {
                    complain("could not write the report: " + escapeControls(*error));
                    status = kIssue;
                } else {
                    // Where it went, as a full path: a relative FILE is easily looked for in
                    // the wrong folder later.
                    std::error_code ignored;
                    const std::filesystem::path where =
                        std::filesystem::absolute(*request_.reportPath, ignored);
                    complain("report saved to " +
                             escapeControls(where.empty() ? *request_.reportPath : where.string()));
                }
            }
            if (log->issue == DiskIssue::busy && manager_.elsewhere()) {
                // Which operation holds the drives, followed until it ends.
                following_ = true;
                otherChanged();
                return;
            }
        }
        finish(status);
    }

    // The other operation's line on standard error: redrawn in place on a terminal, a line per
    // change otherwise. Ends the program once the operation has ended.
    void otherChanged()
    {
        const bool terminal = ::isatty(STDERR_FILENO) != 0;
        if (const std::optional<status::Record>& other = manager_.elsewhere()) {
            const std::string line = status::describe(*other);
            if (line != otherLine_) {
                otherLine_ = line;
                say(stderr, terminal ? "\r\033[2K" + line : line + "\n");
            }
            return;
        }
        if (terminal) {
            say(stderr, "\n");
        }
        complain("the other disk operation has ended; run the command again.");
        finish(kIssue);
    }

    Request request_;
    bool tty_;
    DiskManager manager_;
    std::unique_ptr<QSocketNotifier> interrupts_;
    std::unique_ptr<QSocketNotifier> keyboard_;
    TerminalKeys keys_;
    QTimer redraw_;

    bool started_ = false;
    bool toldFinishing_ = false;
    bool cancelling_ = false;  // Ctrl-C came while the authorization was being asked for
    bool following_ = false;
    std::string otherLine_;
    std::size_t stagesSeen_ = 0;
    std::optional<DiskIssue> issueStreamed_;

    std::string stage_;
    std::optional<double> progress_;
    std::optional<double> eta_;
    std::string live_;  // the scan's speed and unreadable areas so far
    bool dirty_ = false;
    bool lineOpen_ = false;
    std::optional<double> quietReported_;  // in a log: the silence last reported, in seconds
};

}  // namespace

int main(int argc, char** argv)
{
    const std::variant<Request, int> parsed = parseArguments(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    // Before any thread exists, so that every thread inherits the mask.
    const int interrupts = blockInterrupts();
    // A reader that goes away (`| head`) must not end this process while the worker runs: the
    // run is still followed to its end and its report written.
    std::signal(SIGPIPE, SIG_IGN);

    // The worker is the window's executable beside this one: the one program the administrator
    // right is granted for.
    const std::optional<std::string> self = PrivilegedRunner::ownExecutable();
    PrivilegedRunner::setOwnExecutableLocator([self]() -> std::optional<std::string> {
        if (!self) {
            return std::nullopt;
        }
        return (std::filesystem::path(*self).parent_path() / "tarnwell").string();
    });

    // On a terminal the elevation program may ask for the password there itself when no desktop
    // agent runs, and Ctrl-C at its prompt ends it; elsewhere it only says that nobody can ask.
    platform::allowTerminalPrompt(::isatty(STDIN_FILENO) != 0);

    // Qt is given no arguments of ours to interpret.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication application(qtArgc, qtArgv);
    Session session(std::get<Request>(parsed), interrupts);
    QTimer::singleShot(0, &application, [&session] { session.start(); });
    return application.exec();
}

}  // namespace tarnwell::cli
