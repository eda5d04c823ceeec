#include <unistd.h>

#include <algorithm>

#include "catalog/DiskCatalog.h"
#include "platform/Platform.h"
#include "platform/VerifiedIDs.h"
#include "process/ProcessRunner.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

DiskResult eject(const DiskPlan& plan, const Drive& drive, const Emit& emit)
{
    const platform::Platform& system = platform::current();
    const bool anyMounted = std::any_of(drive.volumes.begin(), drive.volumes.end(),
                                        [](const Volume& v) { return v.mountPoint.has_value(); });
    if (anyMounted) {
        emitStage(emit, DiskStage::unmounting);
        diskutil({"unmountDisk", plan.disk.bsd}, plan.disk, std::nullopt, DiskIssue::unmount);
    }

    emitStage(emit, DiskStage::poweringOff);
    const std::string tool(platform::kDiskutil);
    const std::vector<std::string> arguments{"eject", plan.disk.bsd};
    requireRoleAllows(tool, arguments);
    // As around every other tool: the disk is proven before the tool starts, and the tool takes
    // it only while it still carries the IDs just proven. Afterwards a drive that was powered off
    // is gone, so only one that stayed is proven again.
    DiskCatalog::assertIdentity(plan.disk, std::nullopt);
    ProcessRunner::Output output;
    {
        const verified::Scoped record(system.verifiedIDsDirectory(), ::getpid(),
                                      {{plan.disk.bsd, plan.disk.registryID}});
        output = ProcessRunner::run(system.toolPath(tool), arguments);
    }
    if (output.status != 0) {
        DiskCatalog::assertIdentity(plan.disk, std::nullopt);
        raise(toolFailureIssue(tool, output.diagnostic, output.data, output.status,
                               DiskIssue::unmount));
    }
    const DiskCatalog::Dict answer(DiskCatalog::parsePlist(output.data));
    DiskResult result;
    result.poweredOff = DiskCatalog::flag(answer, platform::kEjectPoweredOffKey);
    if (!*result.poweredOff) {
        DiskCatalog::assertIdentity(plan.disk, std::nullopt);
    }
    return result;
}

}  // namespace tarnwell::DiskWorker
