// One run of a stand-in disk tool: the argument check, the scripted faults and events that strike
// at the run, and the dispatch to the answers (SimToolQueries.cpp) and the verbs that change the
// world (SimToolVerbs.cpp), all in one locked step on the world's state.

#include "SimTool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "SimToolParts.h"
#include "model/Records.h"
#include "platform/VerifiedIDs.h"

namespace tarnwell::simtool {

namespace {

using sim::Fault;
using sim::FaultKind;
using sim::State;
using sim::World;

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) {
        text += (text.empty() ? "" : " ") + a;
    }
    return text;
}

// ---- Argument vectors ----

std::optional<std::int64_t> decimal(const std::string& text)
{
    // Eighteen digits always fit a signed 64-bit number, so stoll cannot throw out of range.
    // Signs, spaces and suffixes are refused: "4096" passes, "-1" and "4096B" do not.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoll(text);
}

bool isFileSystemArg(const std::string& text)
{
    return text == "FAT32" || text == "exFAT";
}

constexpr std::string_view kDiskutilUsage =
    "Usage: diskutil list -plist external physical\n"
    "       diskutil info -plist <disk, volume or path>\n"
    "       diskutil apfs list -plist\n"
    "       diskutil unmount <volume> | unmountDisk <disk> | mount <volume> | eject <disk>\n"
    "       diskutil verifyUnmounted <disk>\n"
    "       diskutil eraseVolume FAT32|exFAT <name> <volume>\n"
    "       diskutil eraseDisk FAT32|exFAT <name> MBR|GPT <disk> [<bytes>B]\n"
    "       diskutil repairVolume <volume>";

// The usage message when the argument vector is not one the stand-in accepts, else nothing.
std::optional<std::string> malformed(std::string_view tool, const std::vector<std::string>& a)
{
    // This check is what allows perform to index the arguments and dereference decimal without
    // tests of its own. A form accepted here therefore needs a matching branch there, and a
    // loosened count or number check would let perform read past the vector or an empty optional.
    // The erase name is not tested, so an empty one gets through to the verb.
    if (tool == "diskutil") {
        const std::string verb = a.empty() ? std::string() : a[0];
        const bool ok =
            (verb == "list" &&
             a == std::vector<std::string>{"list", "-plist", "external", "physical"}) ||
            (verb == "info" && a.size() == 3 && a[1] == "-plist" && !a[2].empty()) ||
            (verb == "apfs" && a == std::vector<std::string>{"apfs", "list", "-plist"}) ||
            ((verb == "unmount" || verb == "unmountDisk" || verb == "mount" ||
              verb == "repairVolume" || verb == "eject" || verb == "verifyUnmounted") &&
             a.size() == 2 && !a[1].empty()) ||
            (verb == "eraseVolume" && a.size() == 4 && isFileSystemArg(a[1]) && !a[3].empty()) ||
            (verb == "eraseDisk" && (a.size() == 5 || (a.size() == 6 && sizeFromArgument(a[5]))) &&
             isFileSystemArg(a[1]) && (a[3] == "MBR" || a[3] == "GPT") && !a[4].empty());
        if (ok) {
            return std::nullopt;
        }
        return "diskutil: unsupported arguments \"" + joined(a) + "\"\n" +
               std::string(kDiskutilUsage);
    }
    if (tool == "newfs_msdos") {
        // The label and the raw device, the last two arguments, are passed on unchecked; only the
        // options, the count and the cluster number are fixed here.
        if (a.size() == 7 && a[0] == "-F" && a[1] == "32" && a[2] == "-b" && decimal(a[3]) &&
            a[4] == "-v") {
            return std::nullopt;
        }
        return "newfs_msdos: unsupported arguments \"" + joined(a) +
               "\"\nUsage: newfs_msdos -F 32 -b <bytes per cluster> -v <label> <raw device>";
    }
    if (tool == "newfs_exfat") {
        if (a.size() == 6 && a[0] == "-R" && a[1] == "-b" && decimal(a[2]) && a[3] == "-v") {
            return std::nullopt;
        }
        return "newfs_exfat: unsupported arguments \"" + joined(a) +
               "\"\nUsage: newfs_exfat -R -b <bytes per cluster> -v <label> <raw device>";
    }
    return "unknown stand-in tool \"" + std::string(tool) +
           "\" (diskutil, newfs_msdos or newfs_exfat)";
}

// Requires arguments that malformed has accepted. Each verb that can alter the world receives the
// starter's record and sets `changed` itself; the queries get neither.
ToolResult perform(const World& world, State& state, std::string_view tool,
                   const std::vector<std::string>& a, const verified::Read& record, bool& changed)
{
    if (tool == "newfs_msdos") {
        return newfs(world, state, "newfs_msdos", *decimal(a[3]), a[5], a[6], record, changed);
    }
    if (tool == "newfs_exfat") {
        return newfs(world, state, "newfs_exfat", *decimal(a[2]), a[4], a[5], record, changed);
    }
    const std::string& verb = a[0];
    if (verb == "list") {
        return listExternalPhysical(state);
    }
    if (verb == "info") {
        return info(world, state, a[2]);
    }
    if (verb == "apfs") {
        return apfsList(state);
    }
    if (verb == "unmount") {
        return unmount(world, state, a[1], record, changed);
    }
    if (verb == "unmountDisk") {
        return unmountDisk(world, state, a[1], record, changed);
    }
    if (verb == "verifyUnmounted") {
        return verifyUnmounted(state, a[1]);
    }
    if (verb == "mount") {
        return mount(world, state, a[1], record, changed);
    }
    if (verb == "eject") {
        return eject(world, state, a[1], record, changed);
    }
    if (verb == "eraseVolume") {
        return eraseVolume(world, state, a, record, changed);
    }
    if (verb == "eraseDisk") {
        return eraseDisk(world, state, a, record, changed);
    }
    // The only verb left once malformed has passed the vector, so a new verb accepted there but
    // not dispatched above would end up as a repair.
    return repairVolume(world, state, a[1], record, changed);
}

// Counts this run against the tool faults that match it; the one that fires, if any.
std::optional<Fault> dueToolFault(State& state, std::string_view tool, std::string_view verb,
                                  bool& changed)
{
    std::optional<Fault> fired;
    for (auto it = state.faults.begin(); it != state.faults.end();) {
        // A fault without a verb matches every verb of its tool. For the two newfs tools the
        // caller passes the tool's name as the verb.
        if (it->kind != FaultKind::tool || it->tool != tool ||
            (!it->verb.empty() && it->verb != verb)) {
            ++it;
            continue;
        }
        // The count of matching runs lives in the state, so even a match that does not fire has to
        // be reported as a change, or the next run would count from the old number.
        changed = true;
        ++it->seen;
        // With nth 2, the first matching run passes and the second is struck; with repeat set, the
        // third and later ones are struck too. When several faults are due on one run, the first
        // in the list wins.
        if (!fired && (it->seen == it->nth || (it->repeat && it->seen > it->nth))) {
            // A copy, because the entry may be erased just below.
            fired = *it;
        }
        // A one-time fault is spent when its count is reached, even if an earlier entry already
        // took this run.
        if (!it->repeat && it->seen >= it->nth) {
            it = state.faults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

}  // namespace

// Checks the arguments, then in one transaction starts the run, looks for a due fault, acts or
// answers from the fault, and counts the run. A delayed run acts in a second transaction. World
// and file system errors come back as a failed result instead of leaving as exceptions.
ToolResult runStandIn(const World& world, std::string_view tool,
                      const std::vector<std::string>& args, pid_t starter)
{
    if (const auto message = malformed(tool, args)) {
        // Returns before the world is touched, so a refused call is not counted and uses up no
        // fault.
        return failure(*message);
    }
    // Reading the first argument is in bounds because malformed refuses diskutil without
    // arguments.
    const std::string verb = tool == "diskutil" ? args[0] : std::string(tool);
    ToolResult result;
    int delayMs = 0;
    const auto act = [&](State& state, bool& changed) {
        // Read at the moment of acting, so a delayed run uses the record as it stands after the
        // wait.
        const verified::Read record =
            verified::readStarter(world.verifiedIDsDirectory().string(), starter);
        result = perform(world, state, tool, args, record, changed);
    };
    try {
        world.transact([&](State& state) {
            // Comes before the fault lookup and the verb, so whatever the start of a run sets off
            // is already in the state that the verb sees.
            bool changed = world.startToolRun(state, verb);
            if (const auto fault = dueToolFault(state, tool, verb, changed)) {
                // One outcome per fault: a hang outranks a delay, and a delay outranks the
                // scripted answer, whose status and texts are then ignored. A hang is only flagged
                // here, for the caller to carry out.
                if (fault->hang) {
                    result.hang = true;
                } else if (fault->delayMs > 0) {
                    delayMs = fault->delayMs;  // acts below, after the wait
                } else {
                    // The verb is not performed at all; the scripted status, output and signal
                    // stand in for its answer.
                    result = {fault->status, fault->out, fault->err, fault->signal};
                }
            } else {
                act(state, changed);
            }
            // The call stands first on purpose: with `changed` on the left, a run that had already
            // changed something would skip the count.
            changed = world.countToolRun(state) || changed;
            return changed;
        });
        if (delayMs > 0) {
            // Waits outside the world's lock, as a slow real tool would leave others to read.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // Works on the state as it is after the wait, including what other runs did meanwhile.
            // The run was started and counted in the first transaction, so neither is repeated
            // here.
            world.transact([&](State& state) {
                bool changed = false;
                act(state, changed);
                return changed;
            });
        }
    } catch (const sim::WorldError& e) {
        // Replaces whatever result was set before the throw, so a run whose transaction failed
        // does not report success.
        return failure(std::string(tool) + ": " + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return failure(std::string(tool) + ": " + e.what());
    }
    return result;
}

}  // namespace tarnwell::simtool
