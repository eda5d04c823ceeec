#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <ostream>

#include "catalog/DiskCatalog.h"
#include "cli/Cli.h"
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
    for (const CLI::App* command : app->get_subcommands()) {
        name += " " + command->get_name();
    }
    return "tarnwell-cli: " + std::string(e.what()) + "\nRun '" + name +
           " --help' for more information.\n";
}

// The first word that is not an option, when no command was recognised and it names none.
std::optional<std::string> unknownCommand(const CLI::App& app, int argc, const char* const* argv)
{
    const std::vector<const CLI::App*> commands =
        app.get_subcommands([](const CLI::App*) { return true; });
    for (const CLI::App* command : commands) {
        if (command->parsed()) {
            return std::nullopt;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word.front() == '-') {
            continue;
        }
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

std::variant<Request, int> parseArguments(int argc, const char* const* argv, std::ostream& out,
                                          std::ostream& err)
{
    Request request;
    std::string fileSystem;
    std::string scheme;

    CLI::App app{
        "List and inspect external drives, scan them, format a data volume, reset the "
        "partition map, repair FAT32 or check a drive's real capacity.",
        "tarnwell-cli"};
    app.set_version_flag("--version", "tarnwell-cli " TARNWELL_VERSION);
    app.require_subcommand(1, 1);
    app.footer(kFooter);
    app.failure_message(failureMessage);

    // Shared options; CLI11 checks each value before anything runs.
    const std::map<std::string, FileSystem> fileSystems{{"fat32", FileSystem::fat32},
                                                        {"exfat", FileSystem::exfat}};
    const std::map<std::string, PartitionScheme> schemes{{"gpt", PartitionScheme::gpt},
                                                         {"mbr", PartitionScheme::mbr}};
    auto addJson = [&](CLI::App* command, const char* what) {
        command->add_flag("--json", request.json, what);
    };
    auto addDisk = [&](CLI::App* command, const char* what, bool whole) {
        command->add_option("device", request.device, what)
            ->required()
            ->check(CLI::Validator(
                [whole](std::string& name) -> std::string {
                    // The catalog's partition form also admits a whole-disk name.
                    if (DiskCatalog::validBSD(name, true) == whole &&
                        DiskCatalog::validBSD(name, false)) {
                        return {};
                    }
                    return whole ? "expected a whole-disk name such as disk4"
                                 : "expected a volume name such as disk4s1";
                },
                whole ? "diskN" : "diskNsM"));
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
                    return escapeControls(reportDestinationProblem(path).value_or(""));
                },
                ""));
    };
    // `required`: false for the capacity check, which has defaults for the volume it leaves.
    auto addSettings = [&](CLI::App* command, bool required = true) {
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
                        return {};
                    }
                    return "expected a number of bytes such as 32768, not " + text;
                },
                ""));
    };

    CLI::App* list = app.add_subcommand("list", "List the external drives and their volumes.");
    addJson(list, "print the drives as JSON");

    CLI::App* inspect = app.add_subcommand("inspect", "Show what is known about one drive.");
    addDisk(inspect, "the drive, e.g. disk4", true);
    addJson(inspect, "print the drive as JSON");

    const char* streamHelp = "stream the worker's events as JSON, one object a line";
    CLI::App* scan = app.add_subcommand(
        "scan", "Read the whole physical drive and report unreadable areas. Changes nothing.");
    addDisk(scan, "the drive, e.g. disk4", true);
    addJson(scan, streamHelp);
    addReport(scan);

    CLI::App* format = app.add_subcommand(
        "format", "Erase one data volume and write a new file system; keeps the partition layout.");
    addDisk(format, "the data volume, e.g. disk4s1", false);
    addSettings(format);
    format->add_flag("--yes", request.yes, "confirm that the volume is to be erased");
    addJson(format, streamHelp);
    addReport(format);

    CLI::App* reset = app.add_subcommand(
        "reset", "Erase every volume and rebuild the partition map with one data volume.");
    addDisk(reset, "the drive, e.g. disk4", true);
    reset->add_option("--scheme", scheme, "partition map to build: gpt or mbr")
        ->required()
        ->check(CLI::IsMember({"gpt", "mbr"}, CLI::ignore_case));
    addSettings(reset);
    reset->add_option("--confirm", request.confirm,
                      "the erase confirmation: ERASE followed by the drive's name, "
                      "e.g. \"ERASE disk4\"");
    addJson(reset, streamHelp);
    addReport(reset);

    CLI::App* repair = app.add_subcommand("repair", "Repair the FAT32 file system of a volume.");
    addDisk(repair, "the FAT32 volume, e.g. disk4s1", false);
    repair->add_flag("--yes", request.yes, "confirm that the volume is to be repaired");
    addJson(repair, streamHelp);
    addReport(repair);

    CLI::App* check = app.add_subcommand(
        "check",
        "Find out whether the drive really holds what it claims, then leave one volume on the "
        "part that keeps what is written to it. Erases the drive.");
    addDisk(check, "the drive, e.g. disk4", true);
    check->add_flag("--full", request.choices.fullCheck,
                    "write and read back every block instead of probing positions across it");
    check->add_option("--scheme", scheme, "partition map to build: mbr (default) or gpt")
        ->check(CLI::IsMember({"gpt", "mbr"}, CLI::ignore_case));
    addSettings(check, false);
    check->add_option("--confirm", request.confirm,
                      "the erase confirmation: ERASE followed by the drive's name, "
                      "e.g. \"ERASE disk4\"");
    addJson(check, streamHelp);
    addReport(check);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0) {
            // CLI11 says only that a first word which names no command "was not expected".
            if (const std::optional<std::string> word = unknownCommand(app, argc, argv)) {
                err << "tarnwell-cli: unknown command '" << *word
                    << "'\nRun 'tarnwell-cli --help' for the commands.\n";
                return kUsage;
            }
        }
        const int status = app.exit(e, out, err);
        return status == 0 ? 0 : kUsage;
    }

    const std::pair<CLI::App*, Command> commands[] = {
        {list, Command::list},     {inspect, Command::inspect}, {scan, Command::scan},
        {format, Command::format}, {reset, Command::reset},     {repair, Command::repair},
        {check, Command::check},
    };
    for (const auto& [command, value] : commands) {
        if (command->parsed()) {
            request.command = value;
        }
    }
    request.choices.action = request.command == Command::format   ? DiskAction::format
                             : request.command == Command::reset  ? DiskAction::reset
                             : request.command == Command::repair ? DiskAction::repair
                             : request.command == Command::check  ? DiskAction::check
                                                                  : DiskAction::scan;
    if (request.command == Command::check) {
        // A stick or card: the map and file system that every system reads; without --fs, FAT32
        // where it fits the real size and exFAT where it does not.
        request.choices.scheme = PartitionScheme::mbr;
        request.choices.autoFileSystem = fileSystem.empty();
        if (request.choices.label.empty()) {
            request.choices.label = "UNTITLED";
        }
    }
    if (!fileSystem.empty()) {
        request.choices.fileSystem = fileSystems.at(CLI::detail::to_lower(fileSystem));
    }
    if (!scheme.empty()) {
        request.choices.scheme = schemes.at(CLI::detail::to_lower(scheme));
    }
    if (request.command == Command::format || request.command == Command::repair) {
        request.choices.volumeID = request.device;
    }
    return request;
}

}  // namespace tarnwell::cli
