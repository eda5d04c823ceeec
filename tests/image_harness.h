#pragma once

// Runs the built worker on a simulated world for an operation that moves an image, the way the
// coordinator does it: the caller's side of the transfer (the image file opened here, or the file
// to save into) and its pipe handed over on the worker's stop line.

#include <memory>
#include <string>

#include "image/Transfer.h"
#include "process/PrivilegedRunner.h"
#include "worker_harness.h"

namespace tarnwell::testing_worker {

struct ImageRun {
    WorkerRun worker;
    std::optional<std::string> problem;  // what the caller's side said
};

// `stop` (optional) is called with the stop line and each line as it arrives; `before` runs once
// the transfer is set up, before the worker starts.
inline ImageRun runImageWorker(
    const fs::path& world, const DiskPlan& plan, std::shared_ptr<image::Transfer> transfer,
    const std::function<void(PrivilegedRunner::StopLine&, const std::string&)>& onLine = {})
{
    auto line = std::make_shared<PrivilegedRunner::StopLine>(transfer->workerEnd(),
                                                           transfer->workerFile());
    transfer->closeWorkerEnd();
    transfer->start();
    ImageRun run;
    run.worker = runWorker(
        world, plan,
        [&](const std::string& text) {
            if (onLine) {
                onLine(*line, text);
            }
            return true;
        },
        std::to_string(::getuid()), line->workerEnd());
    line->release();
    const auto events = run.worker.events();
    const bool succeeded = !events.empty() && events.back().result && !events.back().result->stoppedAt;
    run.problem = transfer->finish(succeeded);
    return run;
}

// Writes `path` to the plan's disk (the plan gets the image as the caller measured it).
inline ImageRun writeImage(const fs::path& world, DiskPlan plan, const std::string& path,
                           bool verify = true,
                           const std::function<void(PrivilegedRunner::StopLine&, const std::string&)>&
                               onLine = {})
{
    const image::ImageInfo info = image::inspectImage(path);
    plan.image = info.spec(verify);
    return runImageWorker(world, plan, std::make_shared<image::WriteFeed>(info), onLine);
}

}  // namespace tarnwell::testing_worker
