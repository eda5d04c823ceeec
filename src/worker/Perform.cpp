#include "catalog/DiskCatalog.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

DiskResult perform(const DiskPlan& plan, const Emit& emit)
{
    emitStage(emit, DiskStage::checking);

    // The drive the window saw when the plan was built is never trusted: inspect it afresh.
    const Drive drive = DiskCatalog::drive(plan.disk);
    plan.validate(drive);

    // A scan reads the raw disk, and a chosen allocation unit is written by a formatting tool on
    // the raw partition; a refusal must surface before anything has been erased.
    if (plan.action == DiskAction::scan || plan.action == DiskAction::saveImage ||
        (plan.cluster && !movesImage(plan.action))) {
        verifyRawAccess(plan.disk);
    }

    switch (plan.action) {
        case DiskAction::scan:
            return scan(plan.disk, emit);
        case DiskAction::reset:
            return reset(plan, drive, emit);
        case DiskAction::check:
            return checkCapacity(plan, drive, emit);
        case DiskAction::writeImage:
            return writeImage(plan, drive, emit);
        case DiskAction::saveImage:
            return saveImage(plan, emit);
        case DiskAction::format:
        case DiskAction::repair:
            return operateOnVolume(plan, drive, emit);
        case DiskAction::smart:
            return readSmartOnly(plan.disk);
        case DiskAction::eject:
            return eject(plan, drive, emit);
    }
    raise(DiskIssue::unexpected);
}

}  // namespace tarnwell::DiskWorker
