/*
 * Turns the command line into a Request, or into an exit status when there is nothing to run.
 * parseArguments declares the subcommands with CLI11 and binds their options to one local Request
 * and two strings; the parse checks the values and fills them in. Only afterwards is the chosen
 * subcommand translated into a command and an action, and the defaults that depend on it are
 * settled. Whether the named drive exists, and whether the settings suit it, is left to the
 * session that receives the Request.
 */
#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <ostream>

#include "catalog/DiskCatalog.h"
#include "cli/Cli.h"
#include "cli/DeviceNames.h"
#include "coordination/ReportFile.h"
#include "model/Text.h"

namespace tarnwell::cli {

namespace {

constexpr const char* kFooter =
    "Exit status: 0 when the command gave its result, 1 when it ended with an issue (its message\n"
    "on standard error), 2 on a usage error, 130 when interrupted before anything was started.\n"
    "TARNWELL_SIM=DIR works on a simulated drive world instead of real drives.\n";

// Formats an argument's error like the rest of our messages and names the help.
std::string failureMessage(const CLI::App* app, const CLI::Error& e)
{
    // The command whose arguments were wrong, when one was recognised.
    std::string name = app->get_name();
    // Without a filter, get_subcommands returns only the commands met during the parse. A bad
    // option of format therefore points to 'tarnwell-cli format --help', and an error before any
    // command to 'tarnwell-cli --help'.
    for (const CLI::App* command : app->get_subcommands()) {
        name += " " + command->get_name();
    }
    return "tarnwell-cli: " + std::string(e.what()) + "\nRun '" + name +
           " --help' for more information.\n";
}

// The first word that is not an option, when no command was recognised and it names none.
std::optional<std::string> unknownCommand(const CLI::App& app, int argc, const char* const* argv)
{
    // The filter that accepts everything makes CLI11 return the declared commands, parsed or not;
    // without it the list would hold only parsed ones.
    const std::vector<const CLI::App*> commands =
        app.get_subcommands([](const CLI::App*) { return true; });
    // Once a command was recognised the error concerns its arguments, and CLI11's own message
    // fits.
    for (const CLI::App* command : commands) {
        if (command->parsed()) {
            return std::nullopt;
        }
    }
    // Starts after the program's name. For 'frobnicate disk4' the result is frobnicate; for
    // '--bogus' alone the loop runs out and nothing is returned. The empty check has to come
    // before front().
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word.front() == '-') {
            continue;
        }
        // The first plain word decides: if it names a command, the mistake lies elsewhere and
        // later words are not looked at.
        for (const CLI::App* command : commands) {
            if (command->get_name() == word) {
                return std::nullopt;
            }
        }
        return word;
    }
    return std::nullopt;
}

}  // namespace

// Returns the filled Request, or the status to exit with: 0 after help or the version was printed,
// kUsage after a refused command line.
std::variant<Request, int> parseArguments(int argc, const char* const* argv, std::ostream& out,
                                          std::ostream& err)
{
    // The options hold references to these three locals and write to them during app.parse, so
    // they must stay alive until then. The two strings remain empty when their option is not
    // given, which the code after the parse relies on.
    Request request;
    std::string fileSystem;
    std::string scheme;

    CLI::App app{
        "List and inspect external drives, scan them, format a data volume, reset the "
        "partition map, repair FAT32, check a drive's real capacity, eject it, or write and save "
        "disk images.",
        "tarnwell-cli"};
    app.set_version_flag("--version", "tarnwell-cli " TARNWELL_VERSION);
    // Exactly one command per run. This is what lets the commands share the same fields of the
    // request without overwriting each other's values.
    app.require_subcommand(1, 1);
    app.footer(kFooter);
    app.failure_message(failureMessage);

    // Shared options; CLI11 checks each value before anything runs.
    const std::map<std::string, FileSystem> fileSystems{{"fat32", FileSystem::fat32},
                                                        {"exfat", FileSystem::exfat}};
    // The keys of both maps are lower case, so a typed value has to be lowered before it is looked
    // up.
    const std::map<std::string, PartitionScheme> schemes{{"gpt", PartitionScheme::gpt},
                                                         {"mbr", PartitionScheme::mbr}};
    auto addJson = [&](CLI::App* command, const char* what) {
        command->add_flag("--json", request.json, what);
    };
    auto addDisk = [&](CLI::App* command, const char* what, bool whole) {
        // `whole` is captured by value because the check runs during the parse, after this helper
        // has returned. A validator accepts by returning an empty string; other text is the error
        // shown.
        command->add_option("device", request.device, what)
            ->required()
            ->check(CLI::Validator(
                [whole](std::string& name) -> std::string {
                    // The catalog's partition form also admits a whole-disk name.
                    if (DiskCatalog::validBSD(name, true) == whole &&
                        DiskCatalog::validBSD(name, false)) {
                        // disk4 fits both forms, so the comparison holds for a drive and fails for
                        // a volume. disk4s1 fits only the partition form, which gives the reverse.
                        return {};
                    }
                    // A device node, a link to one or a kernel name is looked up among the
                    // drives once they are listed.
                    if (!DiskCatalog::validBSD(name, false) && mayNameDevice(name)) {
                        // Only names outside the catalog's form get this far. disk4s1 given where
                        // a drive is expected is in that form, so it skips this branch and is
                        // refused at once.
                        return {};
                    }
                    return whole ? "expected a drive such as disk4, /dev/sdb or sdb"
                                 : "expected a volume such as disk4s1, /dev/sdb1 or sdb1";
                },
                whole ? "DRIVE" : "VOLUME"));
    };
    auto addReport = [&](CLI::App* command) {
        command
            ->add_option("--report", request.reportPath,
                         "write the support report of the operation to FILE")
            ->type_name("FILE")
            // Checked before anything runs: a report that cannot be written must not be found
            // out only after the drive was erased. The writer checks again when it writes.
            ->check(CLI::Validator(
                [](std::string& path) -> std::string {
                    // No problem found becomes the empty string that CLI11 takes as acceptance.
                    return escapeControls(reportDestinationProblem(path).value_or(""));
                },
                ""));
    };
    // `required`: false for the reset and the capacity check, whose defaults are the window's.
    auto addSettings = [&](CLI::App* command, bool required = true) {
        // The check ignores case but leaves the value as typed, so FAT32 stays in capitals until
        // it is lowered after the parse.
        command
            ->add_option("--fs", fileSystem,
                         required ? "file system to write: fat32 or exfat"
                                  : "file system to write: fat32 or exfat (default: FAT32 where "
                                    "it fits, else exFAT)")
            ->required(required)
            ->check(CLI::IsMember({"fat32", "exfat"}, CLI::ignore_case));
        command
            ->add_option("--label", request.choices.label,
                         required ? "volume label, 1 to 11 characters"
                                  : "volume label, 1 to 11 characters (default: UNTITLED)")
            ->required(required);
        // Only the form of the number is checked here. Which sizes are possible depends on the
        // drive and file system, so the session tests that once the drive is known.
        command
            ->add_option("--cluster", request.choices.customCluster,
                         "allocation unit in bytes (default: automatic)")
            ->type_name("BYTES")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // At most 18 digits: every such number fits the plan's 64-bit field.
                    if (!text.empty() && text.size() <= 18 &&
                        text.find_first_not_of("0123456789") == std::string::npos &&
                        text.find_first_not_of('0') != std::string::npos) {
                        // 32768 passes; 32K, -1 and an empty value do not. Zero is refused, also
                        // when written 000, because a customCluster of 0 stands for no size given.
                        return {};
                    }
                    return "expected a number of bytes such as 32768, not " + text;
                },
                ""));
    };

    // The one command without a device, so the session has no name to resolve for it.
    CLI::App* list = app.add_subcommand("list", "List the external drives and their volumes.");
    addJson(list, "print the drives as JSON");

    CLI::App* inspect = app.add_subcommand("inspect", "Show what is known about one drive.");
    addDisk(inspect, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    addJson(inspect, "print the drive as JSON");

    const char* streamHelp = "stream the worker's events as JSON, one object a line";
    CLI::App* scan = app.add_subcommand(
        "scan", "Read the whole physical drive and report unreadable areas. Changes nothing.");
    addDisk(scan, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    addJson(scan, streamHelp);
    addReport(scan);

    CLI::App* format = app.add_subcommand(
        "format", "Erase one data volume and write a new file system; keeps the partition layout.");
    addDisk(format, "the data volume: disk4s1, /dev/sdb1 or sdb1", false);
    // File system and label are both required here, so none of the defaults set after the parse
    // apply to format.
    addSettings(format);
    // Not required by the parser: without it the session refuses with the volume's details and
    // ends with the issue status, not as a usage error.
    format->add_flag("--yes", request.yes, "confirm that the volume is to be erased");
    addJson(format, streamHelp);
    addReport(format);

    CLI::App* reset = app.add_subcommand(
        "reset", "Erase every volume and rebuild the partition map with one data volume.");
    addDisk(reset, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    reset->add_option("--scheme", scheme, "partition map to build: gpt (default) or mbr")
        ->check(CLI::IsMember({"gpt", "mbr"}, CLI::ignore_case));
    addSettings(reset, false);
    // Taken as typed, because the text it must match contains the drive's name and is known only
    // after the drives are listed. The session compares the two exactly.
    reset->add_option("--confirm", request.confirm,
                      "the erase confirmation: ERASE followed by the drive's name, "
                      "e.g. \"ERASE disk4\"");
    addJson(reset, streamHelp);
    addReport(reset);

    CLI::App* repair = app.add_subcommand("repair", "Repair the FAT32 file system of a volume.");
    addDisk(repair, "the FAT32 volume: disk4s1, /dev/sdb1 or sdb1", false);
    repair->add_flag("--yes", request.yes, "confirm that the volume is to be repaired");
    addJson(repair, streamHelp);
    addReport(repair);

    CLI::App* check = app.add_subcommand(
        "check",
        "Find out whether the drive really holds what it claims, then leave one volume on the "
        "part that keeps what is written to it. Erases the drive.");
    addDisk(check, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    check->add_flag("--full", request.choices.fullCheck,
                    "write and read back every block instead of probing positions across it");
    check->add_option("--scheme", scheme, "partition map to build: gpt (default) or mbr")
        ->check(CLI::IsMember({"gpt", "mbr"}, CLI::ignore_case));
    // Leaving out --fs means more here than for reset: it also turns on autoFileSystem below.
    addSettings(check, false);
    check->add_option("--confirm", request.confirm,
                      "the erase confirmation: ERASE followed by the drive's name, "
                      "e.g. \"ERASE disk4\"");
    addJson(check, streamHelp);
    addReport(check);

    CLI::App* eject = app.add_subcommand(
        "eject",
        "Unmount every volume of the drive and power it off, so that it can be unplugged.");
    addDisk(eject, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    addJson(eject, streamHelp);
    addReport(eject);

    CLI::App* writeImage = app.add_subcommand(
        "write-image",
        "Write a disk image (raw, or compressed with xz, gzip, zstd or bzip2) over the whole "
        "drive and read it back. Erases the drive.");
    addDisk(writeImage, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    // Positionals are filled in the order they are declared, so the file has to be added after the
    // device: 'write-image disk4 card.img'.
    writeImage->add_option("file", request.imagePath, "the image file")->required();
    writeImage->add_option("--confirm", request.confirm,
                           "the erase confirmation: ERASE followed by the drive's name, "
                           "e.g. \"ERASE disk4\"");
    writeImage->add_flag("--no-verify", request.noVerify,
                         "do not read the written image back to compare it");
    addJson(writeImage, streamHelp);
    addReport(writeImage);

    CLI::App* saveImage = app.add_subcommand(
        "save-image", "Read the whole drive into an image file. Changes nothing on the drive.");
    addDisk(saveImage, "the drive: disk4, /dev/sdb, sdb or /dev/disk/by-id/…", true);
    saveImage->add_option("file", request.imagePath, "the image file to make (must not exist)")
        ->required();
    // The words must match in case as well. The session dereferences the result of
    // compressionFromOption, so only words it can convert may pass. Without the option the string
    // stays empty and the file's name decides.
    saveImage
        ->add_option("--compress", request.compress,
                     "none (a sparse file), zst, xz or gz (default: by the file's name)")
        ->check(CLI::IsMember({"none", "zst", "xz", "gz"}));
    addJson(saveImage, streamHelp);
    addReport(saveImage);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also ends the parse with an exception for help and the version, with code 0. Those
        // skip this block and are printed by app.exit below.
        if (e.get_exit_code() != 0) {
            // CLI11 says only that a first word which names no command "was not expected".
            if (const std::optional<std::string> word = unknownCommand(app, argc, argv)) {
                err << "tarnwell-cli: unknown command '" << *word
                    << "'\nRun 'tarnwell-cli --help' for the commands.\n";
                return kUsage;
            }
        }
        // Prints help or the version to `out`, and errors to `err` in the wording of
        // failureMessage.
        const int status = app.exit(e, out, err);
        // CLI11 has a code of its own for each kind of error, such as 105 for a failed check; they
        // are all reduced to the one usage status.
        return status == 0 ? 0 : kUsage;
    }

    const std::pair<CLI::App*, Command> commands[] = {
        {list, Command::list},     {inspect, Command::inspect}, {scan, Command::scan},
        {format, Command::format}, {reset, Command::reset},     {repair, Command::repair},
        {check, Command::check},   {eject, Command::eject},
        {writeImage, Command::writeImage}, {saveImage, Command::saveImage},
    };
    // At most one entry matches, since the parser admits a single command. A new command needs a
    // row in this table, or the request keeps its default command.
    for (const auto& [command, value] : commands) {
        if (command->parsed()) {
            request.command = value;
        }
    }
    // Scan is also what list and inspect end up with; the session answers those two before it
    // looks at the action. A new command that runs a plan needs its own branch here, or it would
    // run as a scan.
    request.choices.action = request.command == Command::format   ? DiskAction::format
                             : request.command == Command::reset  ? DiskAction::reset
                             : request.command == Command::repair ? DiskAction::repair
                             : request.command == Command::check  ? DiskAction::check
                             : request.command == Command::eject  ? DiskAction::eject
                             : request.command == Command::writeImage ? DiskAction::writeImage
                             : request.command == Command::saveImage  ? DiskAction::saveImage
                                                                  : DiskAction::scan;
    // The commands whose --label may be left out. write-image erases too but declares no --label,
    // and get_option throws for an option the command does not have.
    const CLI::App* erasing = request.command == Command::reset   ? reset
                              : request.command == Command::check ? check
                                                                  : nullptr;
    // Counts occurrences instead of testing the text, so an empty label that was really typed is
    // kept and not replaced by the default.
    if (erasing != nullptr && erasing->get_option("--label")->count() == 0) {
        // The window's form starts with this label, FAT32 and GPT (PlanChoices' defaults).
        request.choices.label = "UNTITLED";
    }
    if (request.command == Command::check) {
        // Without --fs, FAT32 where it fits the real size and exFAT where it does not.
        request.choices.autoFileSystem = fileSystem.empty();
    }
    // Empty means the option was not given, because the check refuses an empty value; the choice
    // then keeps its default. ExFAT passes the check but is not a key of the map, and at() would
    // throw without the lowering.
    if (!fileSystem.empty()) {
        request.choices.fileSystem = fileSystems.at(CLI::detail::to_lower(fileSystem));
    }
    if (!scheme.empty()) {
        request.choices.scheme = schemes.at(CLI::detail::to_lower(scheme));
    }
    // Still the name as typed, possibly /dev/sdb1. The session sets both fields again once it has
    // resolved the name against the listed drives.
    if (request.command == Command::format || request.command == Command::repair) {
        request.choices.volumeID = request.device;
    }
    return request;
}

}  // namespace tarnwell::cli
