#pragma once

// Runs the built executable in worker mode against simulated drive worlds: makes a world from a
// description, builds a plan the way the window builds it (from a drive the catalog inspected),
// starts the worker with that plan and reads its event stream and the world's logs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/DiskCatalog.h"
#include "model/Models.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "testing/ChildEnd.h"
#include "testing/TempWorld.h"

namespace tarnwell::testing_worker {

namespace fs = std::filesystem;
using nlohmann::json;

// A world in a fresh temporary directory, removed again when this goes out of scope.
using test_support::TempWorld;

// The drive as the window would see it: the catalog's listing through the sim backend.
inline Drive listedDrive(const std::string& bsd)
{
    for (Drive& drive : DiskCatalog::list()) {
        if (drive.identity.bsd == bsd) {
            return drive;
        }
    }
    throw std::runtime_error("the catalog does not list " + bsd);
}

struct PlanRequest {
    DiskAction action = DiskAction::scan;
    std::string disk = "disk4";
    std::optional<std::string> volume;  // BSD name of the target partition
    FileSystem fileSystem = FileSystem::fat32;
    PartitionScheme scheme = PartitionScheme::mbr;
    std::string label = "DATA";
    std::optional<std::int64_t> cluster;
    bool full = false;  // a capacity check's full check
};

// The plan the operations panel and the review sheet would hand over for this request.
inline DiskPlan makePlan(const PlanRequest& request)
{
    const Drive drive = listedDrive(request.disk);
    DiskPlan plan;
    plan.action = request.action;
    plan.disk = drive.identity;
    if (request.volume) {
        for (const Volume& volume : drive.volumes) {
            if (volume.id == *request.volume) {
                plan.volume = volume.target();
            }
        }
        if (!plan.volume) {
            throw std::runtime_error(*request.volume + " is not a data partition");
        }
    }
    plan.fileSystem = request.fileSystem;
    plan.scheme = request.scheme;
    plan.label = request.label;
    plan.cluster = request.cluster;
    plan.full = request.full;
    if (erasesDisk(request.action)) {
        plan.confirmation = drive.confirmation();
    }
    for (const Volume& volume : drive.volumes) {
        plan.affectedDevices.push_back(volume.snapshot());
    }
    std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
              [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
    return plan;
}

struct WorkerRun {
    std::vector<std::string> lines;  // standard output split at line feeds
    bool endedWithLineFeed = true;
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
    bool timedOut = false;

    // Every line decoded; a line that is not an event fails the calling test.
    std::vector<OperationEvent> events() const
    {
        std::vector<OperationEvent> decoded;
        for (const std::string& line : lines) {
            try {
                decoded.push_back(wire::decodeEvent(line));
            } catch (const std::exception& error) {
                ADD_FAILURE() << "not an event: " << line << " (" << error.what() << ")";
            }
        }
        return decoded;
    }
    std::vector<DiskStage> stages() const
    {
        std::vector<DiskStage> found;
        for (const OperationEvent& event : events()) {
            if (event.stage) {
                found.push_back(*event.stage);
            }
        }
        return found;
    }
    std::optional<DiskIssue> issue() const
    {
        const auto all = events();
        return all.empty() ? std::nullopt : all.back().issue;
    }
    std::optional<DiskResult> result() const
    {
        const auto all = events();
        return all.empty() ? std::nullopt : all.back().result;
    }
};

// Starts the executable in worker mode on the world. `onLine` sees each line as it arrives and
// returns false to have the worker killed there (SIGKILL) and its output no longer read.
// `pkexecUid` is the PKEXEC_UID the worker sees, as the launcher gives it (its own user unless
// told otherwise); absent: none at all. `standardInput` becomes the worker's standard input (its
// stop line, as the launcher gives it); -1: /dev/null.
inline WorkerRun runWorker(const fs::path& world, const DiskPlan& plan,
                           const std::function<bool(const std::string&)>& onLine = {},
                           std::optional<std::string> pkexecUid = std::to_string(::getuid()),
                           int standardInput = -1)
{
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C",
                                         "TARNWELL_SIM=" + world.string()};
    if (pkexecUid) {
        environment.push_back("PKEXEC_UID=" + *pkexecUid);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = TARNWELL_EXECUTABLE;
    std::string flag = "--disk-worker";
    std::string argument = wire::base64Encode(wire::encode(plan));
    char* argv[] = {program.data(), flag.data(), argument.data(), nullptr};

    WorkerRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(standardInput >= 0 ? standardInput : null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);

    std::string pending;
    const test_support::ChildEnd ended = test_support::collectAndWait(
        pid, {out[0]},
        [&](std::size_t, std::string_view chunk) {
            pending.append(chunk);
            for (std::size_t cut; (cut = pending.find('\n')) != std::string::npos;) {
                run.lines.push_back(pending.substr(0, cut));
                pending.erase(0, cut + 1);
                if (onLine && !onLine(run.lines.back())) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(120));
    if (!pending.empty() && !ended.stopped) {
        run.lines.push_back(pending);
        run.endedWithLineFeed = false;
    }
    run.timedOut = ended.timedOut;
    run.exited = ended.exited;
    run.status = ended.status;
    return run;
}

// Checks what every run must show: well-formed lines, the first one exactly the checking stage,
// stage-only messages before one final message, and the exit status that goes with it.
inline void expectWellFormed(const WorkerRun& run)
{
    ASSERT_FALSE(run.timedOut);
    ASSERT_TRUE(run.endedWithLineFeed);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front(), R"({"stage":"Checking the selected device"})");
    const std::vector<OperationEvent> events = run.events();
    ASSERT_EQ(events.size(), run.lines.size());
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_TRUE(events[i].stage) << run.lines[i];
        EXPECT_FALSE(events[i].result || events[i].issue) << run.lines[i];
    }
    const OperationEvent& last = events.back();
    EXPECT_FALSE(last.stage || last.progress || last.etaSeconds) << run.lines.back();
    EXPECT_NE(last.result.has_value(), last.issue.has_value()) << run.lines.back();
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, last.result ? 0 : 1);
}

// The stand-in runs after the first `skip` lines of tools.log that changed something or tried
// to: every diskutil run except the read-only queries, and every formatting tool run. Each is
// the tool's name followed by its arguments.
inline std::vector<std::vector<std::string>> writingRuns(const std::vector<json>& toolsLog,
                                                         std::size_t skip = 0)
{
    std::vector<std::vector<std::string>> runs;
    for (std::size_t i = skip; i < toolsLog.size(); ++i) {
        const json& line = toolsLog[i];
        std::vector<std::string> run{line.at("tool").get<std::string>()};
        for (const json& arg : line.at("args")) {
            run.push_back(arg.get<std::string>());
        }
        const bool query = run[0] == "diskutil" && run.size() > 1 &&
                           (run[1] == "list" || run[1] == "info" || run[1] == "apfs");
        if (!query) {
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

}  // namespace tarnwell::testing_worker
