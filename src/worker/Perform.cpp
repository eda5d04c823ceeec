#include "worker/DiskWorker.h"

namespace tarnwell::DiskWorker {

// Re-inspection, validation and dispatch are not wired yet: refuse rather than pretend success.
DiskResult perform(const DiskPlan&, const Emit&)
{
    raise(DiskIssue::unexpected);
}

}  // namespace tarnwell::DiskWorker
